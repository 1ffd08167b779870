// The password prompt's console read: no echo, the mode restored, and the system's error when
// standard input is not a console (an unattended install must pass the password as a flag).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "helpers.h"
#include "platform/console.h"

namespace ivra::platform {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(WindowsConsole, NotAConsoleFailsWithTheSystemsError) {
  // The child's standard input is the null device.
  auto r = wintest::runRole("read-secret", {});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->exitCode, 1);
  EXPECT_THAT(r->out, StartsWith("error:console: "));
  EXPECT_GT(r->out.size(), std::string("error:console: ").size()) << "the system's text is missing";
}

KEY_EVENT_RECORD key(wchar_t c, bool down) {
  KEY_EVENT_RECORD k{};
  k.bKeyDown = down;
  k.wRepeatCount = 1;
  k.wVirtualKeyCode = c == L'\r' ? VK_RETURN : static_cast<WORD>(::VkKeyScanW(c) & 0xff);
  k.uChar.UnicodeChar = c;
  return k;
}

// Types into this process's own console through its input buffer (in-process: Wine keeps a
// child's pipes open for a while after a child that used the console has ended). The line comes
// back, the screen does not show it, and the console's mode is what it was.
TEST(WindowsConsole, ReadsWithoutEchoAndRestoresTheMode) {
  auto open = [](const wchar_t* name) {
    return win::Handle(::CreateFileW(name, GENERIC_READ | GENERIC_WRITE,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                                     nullptr));
  };
  win::Handle in = open(L"CONIN$");
  win::Handle screen = open(L"CONOUT$");
  DWORD before = 0;
  if (!::GetConsoleMode(in.get(), &before)) {
    GTEST_SKIP() << "no console (Wine gives a program one only on a terminal; "
                    "scripts/windows-test.sh runs this test on one)";
  }
  std::vector<INPUT_RECORD> records;
  for (wchar_t c : std::wstring(L"s3cret p\u00e4ss\r")) {
    for (bool down : {true, false}) {
      INPUT_RECORD r{};
      r.EventType = KEY_EVENT;
      r.Event.KeyEvent = key(c, down);
      records.push_back(r);
    }
  }
  DWORD written = 0;
  ASSERT_TRUE(
      ::WriteConsoleInputW(in.get(), records.data(), static_cast<DWORD>(records.size()), &written));
  HANDLE oldIn = ::GetStdHandle(STD_INPUT_HANDLE);
  ::SetStdHandle(STD_INPUT_HANDLE, in.get());
  auto line = readLineNoEcho();
  ::SetStdHandle(STD_INPUT_HANDLE, oldIn);
  ASSERT_TRUE(line.ok()) << line.error().message();
  EXPECT_EQ(*line, "s3cret p\xC3\xA4ss");

  DWORD after = 0;
  ::GetConsoleMode(in.get(), &after);
  EXPECT_EQ(after, before);

  CONSOLE_SCREEN_BUFFER_INFO info{};
  ASSERT_TRUE(::GetConsoleScreenBufferInfo(screen.get(), &info));
  DWORD cells =
      static_cast<DWORD>(info.dwSize.X) * static_cast<DWORD>(std::min<SHORT>(info.dwSize.Y, 1000));
  std::wstring shown(cells, L' ');
  DWORD got = 0;
  ::ReadConsoleOutputCharacterW(screen.get(), shown.data(), cells, {0, 0}, &got);
  shown.resize(got);
  EXPECT_EQ(shown.find(L"s3cret"), std::wstring::npos) << "the typed line was echoed";
}

}  // namespace
}  // namespace ivra::platform
