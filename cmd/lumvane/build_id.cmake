# Writes build_id.h with the source revision's first 7 hex digits. Run on
# every build (not at configure time), so an incremental build after a new
# commit reports the new id; the header is rewritten only when the id
# changes, so nothing else is rebuilt for it.
# Inputs: SRC (the source tree), OUT (the header to write).
execute_process(COMMAND git rev-parse --short=7 HEAD
  WORKING_DIRECTORY ${SRC}
  OUTPUT_VARIABLE id OUTPUT_STRIP_TRAILING_WHITESPACE
  ERROR_QUIET RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT id MATCHES "^[0-9a-f]+$")
  set(id "0000000")
endif()
string(SUBSTRING "${id}0000000" 0 7 id)
set(text "#pragma once\n#define LUMVANE_BUILD_ID \"${id}\"\n")
set(old "")
if(EXISTS ${OUT})
  file(READ ${OUT} old)
endif()
if(NOT old STREQUAL text)
  file(WRITE ${OUT} "${text}")
endif()
