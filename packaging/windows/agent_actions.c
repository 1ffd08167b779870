/* Custom actions of the ivra-agent installer, a small DLL kept in the package's Binary table.
 *
 * Each deferred action runs the command line in its CustomActionData (the installed
 * ivra-agent.exe, quoted, and its arguments, formatted by the installer) with no console and
 * standard input from the null device, and copies every line the agent writes on standard output
 * and standard error into the installer's log: the installer itself keeps nothing of an
 * executable's output, and an administrator needs the agent's reason when enrollment fails.
 *
 * EnrollAgent (deferred): runs "install ..."; when it fails after it had made or adopted the
 *   data folder (its exit status 3), runs "uninstall" with the same executable before failing
 *   the action, so that what install did (files in the data folder, a registered service, an
 *   enrollment it could not withdraw itself) is undone while the executable is still there. Any
 *   other failure came before install changed anything here, and what it refused (a data folder
 *   another account prepared) is not the installer's to remove: LocalSystem would load that
 *   account's agent.json, send the requests it names and delete its tree. The agent's "error:"
 *   lines become the installer's error message.
 * RunAgent (deferred): runs the command; a non-zero exit fails the action, as above.
 * RunAgentBestEffort (deferred, rollback): runs the command and logs how it ended; never fails
 *   and shows no message (uninstall and rollback go on whatever the agent reports).
 *
 * FindAgent (immediate): sets IVRAPRESENT to what an earlier agent left on this machine, the
 *   ivra-agent service, the data folder under ProgramData (Ivra\Agent), or an Ivra folder there
 *   that is not the administrators' (a link, a file, or owned by another account, who could make
 *   Ivra\Agent in it at any moment), or leaves it unset. The installer refuses to enroll over
 *   any of them: its rollback would undo an enrollment it did not make.
 *
 * QuoteArguments (immediate): for each value that enrollment passes on (SERVER, FINGERPRINT,
 *   ADMINUSER, PASSWORDFILE, PATHS, and the policy's PREVENTSLEEP, ONBATTERY, ONMETERED,
 *   MAXDEFERHOURS, UPLOADLIMIT, HOOKTIMEOUT), sets IVRAARG_<name> to the value as it may stand between
 *   the double quotes of one command-line argument: a run of backslashes at its end is doubled,
 *   or it would escape the closing quote ("--paths=C:\Users\" would swallow what follows). A
 *   value holding a double quote cannot be passed on exactly; IVRABADQUOTE then names its
 *   property and the installer refuses.
 *
 * Built with mingw-w64 by packaging/windows/build-msi.sh; only msi.dll and system DLLs are
 * imported. */
#include <windows.h>
#include <aclapi.h>
#include <msi.h>
#include <msiquery.h>

#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#define EXPORT __declspec(dllexport)

enum { kLineMax = 2000, kErrorMax = 4000 };

/* install's exit status when it failed after it had made or adopted the data folder. */
enum { kInstallPrepared = 3 };

/* One line in the installer's log ("ivra-agent: " and the text), or as an error message. The
 * installer formats what it is given, some versions even the text of a field, so brackets (which
 * would name a property) are shown as parentheses. */
static void post(MSIHANDLE install, INSTALLMESSAGE kind, const wchar_t* prefix,
                 const wchar_t* text) {
  size_t len = wcslen(text);
  wchar_t* plain = calloc(len + 1, sizeof(wchar_t));
  if (!plain) return;
  for (size_t i = 0; i < len; i++) {
    plain[i] = text[i] == L'[' ? L'(' : text[i] == L']' ? L')' : text[i];
  }
  MSIHANDLE rec = MsiCreateRecord(2);
  if (rec) {
    MsiRecordSetStringW(rec, 0, L"[1][2]");
    MsiRecordSetStringW(rec, 1, prefix);
    MsiRecordSetStringW(rec, 2, plain);
    MsiProcessMessage(install, kind, rec);
    MsiCloseHandle(rec);
  }
  free(plain);
}

static void logLine(MSIHANDLE install, const wchar_t* text) {
  post(install, INSTALLMESSAGE_INFO, L"ivra-agent: ", text);
}

/* A property's value in a new buffer (free() it), or NULL when it cannot be read. */
static wchar_t* getProperty(MSIHANDLE install, const wchar_t* name) {
  DWORD size = 0;
  wchar_t empty[1] = L"";
  UINT rc = MsiGetPropertyW(install, name, empty, &size);
  if (rc != ERROR_MORE_DATA && rc != ERROR_SUCCESS) return NULL;
  size += 1;
  wchar_t* value = calloc(size, sizeof(wchar_t));
  if (!value) return NULL;
  if (MsiGetPropertyW(install, name, value, &size) != ERROR_SUCCESS) {
    free(value);
    return NULL;
  }
  return value;
}

/* The agent's output, gathered into lines. */
struct Lines {
  MSIHANDLE install;
  char line[kLineMax + 1];
  size_t used;
  wchar_t errors[kErrorMax + 1]; /* the "error:" lines, for the error message */
  size_t errorsUsed;
};

static void endLine(struct Lines* l) {
  while (l->used > 0 && (l->line[l->used - 1] == '\r' || l->line[l->used - 1] == '\n')) l->used--;
  l->line[l->used] = '\0';
  wchar_t wide[kLineMax + 1];
  int n = MultiByteToWideChar(CP_UTF8, 0, l->line, (int)l->used, wide, kLineMax);
  wide[n > 0 ? n : 0] = L'\0';
  l->used = 0;
  if (n <= 0) return;
  logLine(l->install, wide);
  if (wcsncmp(wide, L"error: ", 7) == 0) {
    size_t len = wcslen(wide);
    if (l->errorsUsed + len + 1 <= kErrorMax) {
      if (l->errorsUsed > 0) l->errors[l->errorsUsed++] = L'\n';
      wcscpy(l->errors + l->errorsUsed, wide);
      l->errorsUsed += len;
    }
  }
}

static void addBytes(struct Lines* l, const char* data, DWORD size) {
  for (DWORD i = 0; i < size; i++) {
    if (data[i] == '\n') {
      endLine(l);
      continue;
    }
    /* A longer line is logged in pieces, never split inside a UTF-8 sequence. */
    if (l->used == kLineMax && ((unsigned char)data[i] & 0xC0) != 0x80) endLine(l);
    if (l->used < kLineMax) l->line[l->used++] = data[i];
  }
}

/* Runs the command line; its exit code, or -1 when it could not be started. */
static long runCaptured(MSIHANDLE install, wchar_t* commandLine, struct Lines* lines) {
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, NULL, TRUE};
  HANDLE readEnd = NULL, writeEnd = NULL;
  if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) return -1;
  SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  HANDLE nul = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                           OPEN_EXISTING, 0, NULL);

  STARTUPINFOW si;
  memset(&si, 0, sizeof si);
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = nul;
  si.hStdOutput = writeEnd;
  si.hStdError = writeEnd;
  PROCESS_INFORMATION pi;
  memset(&pi, 0, sizeof pi);
  BOOL started = CreateProcessW(NULL, commandLine, NULL, NULL, TRUE, CREATE_NO_WINDOW, NULL, NULL,
                                &si, &pi);
  DWORD startError = GetLastError();
  CloseHandle(writeEnd);
  if (nul != INVALID_HANDLE_VALUE) CloseHandle(nul);
  if (!started) {
    CloseHandle(readEnd);
    wchar_t text[300];
    _snwprintf(text, 299, L"cannot start the agent (system error %lu)", (unsigned long)startError);
    text[299] = L'\0';
    logLine(install, text);
    return -1;
  }
  CloseHandle(pi.hThread);

  /* Until every holder of the write end has closed it (ERROR_BROKEN_PIPE). A read that succeeds
   * with nothing is a zero-length write of the agent's, not the end. */
  char buffer[4096];
  DWORD got = 0;
  while (ReadFile(readEnd, buffer, sizeof buffer, &got, NULL)) addBytes(lines, buffer, got);
  if (lines->used > 0) endLine(lines);
  CloseHandle(readEnd);

  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 1;
  if (!GetExitCodeProcess(pi.hProcess, &code)) code = 1;
  CloseHandle(pi.hProcess);
  return (long)code;
}

/* Runs a command line and logs it and its output; its exit code, -1 when it could not start. The
 * "error:" lines are kept in *lines for the caller. */
static long runLogged(MSIHANDLE install, wchar_t* commandLine, struct Lines* lines) {
  memset(lines, 0, sizeof *lines);
  lines->install = install;
  logLine(install, commandLine);
  long code = runCaptured(install, commandLine, lines);
  if (code != 0) {
    wchar_t status[100];
    _snwprintf(status, 99, L"ended with exit code %ld", code);
    status[99] = L'\0';
    logLine(install, status);
    if (lines->errorsUsed == 0) {
      wcscpy(lines->errors, status);
      lines->errorsUsed = wcslen(status);
    }
  }
  return code;
}

/* The command line of CustomActionData in a new buffer, or NULL (logged) when there is none. */
static wchar_t* actionData(MSIHANDLE install) {
  wchar_t* commandLine = getProperty(install, L"CustomActionData");
  if (!commandLine || !commandLine[0]) {
    free(commandLine);
    logLine(install, L"the installer passed no command");
    return NULL;
  }
  return commandLine;
}

enum Mode { kMustSucceed, kBestEffort };

static UINT run(MSIHANDLE install, enum Mode mode) {
  wchar_t* commandLine = actionData(install);
  struct Lines* lines = calloc(1, sizeof *lines);
  if (!commandLine || !lines) {
    free(commandLine);
    free(lines);
    return mode == kBestEffort ? ERROR_SUCCESS : ERROR_INSTALL_FAILURE;
  }
  long code = runLogged(install, commandLine, lines);
  UINT result = ERROR_SUCCESS;
  if (code != 0 && mode == kMustSucceed) {
    post(install, INSTALLMESSAGE_ERROR, L"ivra-agent: ", lines->errors);
    result = ERROR_INSTALL_FAILURE;
  }
  free(commandLine);
  free(lines);
  return result;
}

EXPORT UINT __stdcall RunAgent(MSIHANDLE install) { return run(install, kMustSucceed); }

EXPORT UINT __stdcall RunAgentBestEffort(MSIHANDLE install) { return run(install, kBestEffort); }

/* "<program> uninstall" for a command line that begins with its quoted program, or NULL. */
static wchar_t* undoCommand(const wchar_t* commandLine) {
  const wchar_t* close = commandLine[0] == L'"' ? wcschr(commandLine + 1, L'"') : NULL;
  if (!close) return NULL;
  size_t programLen = (size_t)(close - commandLine) + 1;
  wchar_t* undo = calloc(programLen + 20, sizeof(wchar_t));
  if (!undo) return NULL;
  wmemcpy(undo, commandLine, programLen);
  wcscpy(undo + programLen, L" uninstall");
  return undo;
}

EXPORT UINT __stdcall EnrollAgent(MSIHANDLE install) {
  wchar_t* commandLine = actionData(install);
  wchar_t* undo = commandLine ? undoCommand(commandLine) : NULL;
  struct Lines* lines = calloc(1, sizeof *lines);
  struct Lines* undoLines = calloc(1, sizeof *undoLines);
  UINT result = ERROR_INSTALL_FAILURE;
  if (commandLine && !undo) logLine(install, L"the command does not begin with a quoted program");
  if (undo && lines && undoLines) {
    long code = runLogged(install, commandLine, lines);
    if (code == 0) {
      result = ERROR_SUCCESS;
    } else {
      if (code == kInstallPrepared) {
        logLine(install, L"install failed after preparing the data folder; undoing what it did");
        runLogged(install, undo, undoLines);
      } else {
        logLine(install, L"install failed before it prepared the data folder; nothing to undo");
      }
      post(install, INSTALLMESSAGE_ERROR, L"ivra-agent: ", lines->errors);
    }
  }
  free(commandLine);
  free(undo);
  free(lines);
  free(undoLines);
  return result;
}

/* Whether `folder`, which exists, is a plain folder owned by the Administrators group or
 * LocalSystem, as install makes it. */
static int administrators(const wchar_t* folder) {
  DWORD attrs = GetFileAttributesW(folder);
  if ((attrs & FILE_ATTRIBUTE_DIRECTORY) == 0 || (attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return 0;
  }
  PSID owner = NULL;
  PSECURITY_DESCRIPTOR sd = NULL;
  if (GetNamedSecurityInfoW(folder, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, NULL, NULL,
                            NULL, &sd) != ERROR_SUCCESS) {
    return 0;
  }
  int trusted = owner && IsValidSid(owner) &&
                (IsWellKnownSid(owner, WinBuiltinAdministratorsSid) ||
                 IsWellKnownSid(owner, WinLocalSystemSid));
  LocalFree(sd);
  return trusted;
}

EXPORT UINT __stdcall FindAgent(MSIHANDLE install) {
  wchar_t found[MAX_PATH + 100] = L"";
  SC_HANDLE manager = OpenSCManagerW(NULL, NULL, SC_MANAGER_CONNECT);
  if (manager) {
    SC_HANDLE service = OpenServiceW(manager, L"ivra-agent", SERVICE_QUERY_STATUS);
    if (service) {
      wcscpy(found, L"the service ivra-agent");
      CloseServiceHandle(service);
    } else if (GetLastError() == ERROR_ACCESS_DENIED) {
      wcscpy(found, L"the service ivra-agent");
    }
    CloseServiceHandle(manager);
  }
  if (!found[0]) {
    wchar_t* data = getProperty(install, L"CommonAppDataFolder");
    if (data && data[0] && wcslen(data) < MAX_PATH) {
      wchar_t ivra[MAX_PATH + 20], agent[MAX_PATH + 20];
      _snwprintf(ivra, MAX_PATH + 19, L"%lsIvra", data);
      ivra[MAX_PATH + 19] = L'\0';
      _snwprintf(agent, MAX_PATH + 19, L"%lsIvra\\Agent", data);
      agent[MAX_PATH + 19] = L'\0';
      if (GetFileAttributesW(agent) != INVALID_FILE_ATTRIBUTES) {
        _snwprintf(found, MAX_PATH + 99, L"the folder %ls", agent);
      } else if (GetFileAttributesW(ivra) != INVALID_FILE_ATTRIBUTES && !administrators(ivra)) {
        /* An empty one an earlier agent's removal left behind is the administrators'. */
        _snwprintf(found, MAX_PATH + 99, L"the folder %ls, not the administrators' own", ivra);
      }
      found[MAX_PATH + 99] = L'\0';
    }
    free(data);
  }
  if (found[0]) MsiSetPropertyW(install, L"IVRAPRESENT", found);
  return ERROR_SUCCESS;
}

EXPORT UINT __stdcall QuoteArguments(MSIHANDLE install) {
  static const wchar_t* const names[] = {
      L"SERVER",     L"FINGERPRINT",   L"ADMINUSER",     L"PASSWORDFILE", L"PATHS",
      L"PREVENTSLEEP", L"ONBATTERY",   L"ONMETERED",     L"MAXDEFERHOURS", L"UPLOADLIMIT",
      L"HOOKTIMEOUT"};
  for (size_t n = 0; n < sizeof names / sizeof names[0]; n++) {
    wchar_t* value = getProperty(install, names[n]);
    if (!value) return ERROR_INSTALL_FAILURE;
    size_t len = wcslen(value), trailing = 0;
    while (trailing < len && value[len - 1 - trailing] == L'\\') trailing++;
    wchar_t name[32];
    _snwprintf(name, 31, L"IVRAARG_%ls", names[n]);
    name[31] = L'\0';
    if (wcschr(value, L'"')) {
      MsiSetPropertyW(install, L"IVRABADQUOTE", names[n]);
    } else {
      wchar_t* quoted = calloc(len + trailing + 1, sizeof(wchar_t));
      if (!quoted) {
        free(value);
        return ERROR_INSTALL_FAILURE;
      }
      wmemcpy(quoted, value, len);
      for (size_t i = 0; i < trailing; i++) quoted[len + i] = L'\\';
      MsiSetPropertyW(install, name, quoted);
      free(quoted);
    }
    free(value);
  }
  return ERROR_SUCCESS;
}
