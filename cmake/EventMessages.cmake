# ivra_event_messages(<target>)
# Links the event log's message table (src/platform/windows/event_messages.mc) into the Windows
# program <target>, so Event Viewer can show the text of each of its events. The message compiler
# (mingw's windmc, or mc with MSVC) makes the binary table and a resource script that names it;
# the resource compiler turns that into an object of the program itself. A static library would
# drop the resource object, as nothing refers to a symbol in it, hence the program's own sources.
set(_ivra_event_messages_mc "${CMAKE_CURRENT_LIST_DIR}/../src/platform/windows/event_messages.mc")
get_filename_component(_ivra_event_messages_mc "${_ivra_event_messages_mc}" ABSOLUTE)

function(ivra_event_messages target)
  if(NOT CMAKE_MC_COMPILER)
    find_program(CMAKE_MC_COMPILER NAMES x86_64-w64-mingw32-windmc windmc mc REQUIRED)
  endif()
  set(out "${CMAKE_CURRENT_BINARY_DIR}/${target}_event_messages")
  set(rc "${out}/event_messages.rc")
  add_custom_command(
    OUTPUT "${rc}" "${out}/event_messages.h" "${out}/MSG00409.bin"
    COMMAND "${CMAKE_COMMAND}" -E make_directory "${out}"
    # -U: the texts as UTF-16 in the table, which FormatMessageW reads without a code page.
    COMMAND "${CMAKE_MC_COMPILER}" -U -h "${out}" -r "${out}" "${_ivra_event_messages_mc}"
    DEPENDS "${_ivra_event_messages_mc}"
    COMMENT "Compiling the event log's message table for ${target}"
    VERBATIM)
  target_sources(${target} PRIVATE "${rc}")
  # The script names the table by a relative path, which the resource compiler resolves against
  # its include folders.
  set_source_files_properties("${rc}" PROPERTIES
    INCLUDE_DIRECTORIES "${out}"
    OBJECT_DEPENDS "${out}/MSG00409.bin")
endfunction()
