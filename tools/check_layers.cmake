# Fails when a source includes a header of a layer above its own. Run by the build (target check_layers)
# each time a source changes: `cmake -DSRC=<repo>/src -P tools/check_layers.cmake`.
#
#   core      standard library and outside libraries only
#   common    core
#   platform  core
#   host      core, platform
#   page_api  core, common, platform, host
#   features  anything below, and the public headers of other features; never shell/
#   shell     everything
if(NOT SRC)
  message(FATAL_ERROR "check_layers: pass -DSRC=<the src folder>")
endif()

set(features ai_bridge av capture config media notify oauth overlays publish scroll services shortcuts)
set(allowed_core core)
set(allowed_common core common)
set(allowed_platform core platform)
set(allowed_host core platform host)
set(allowed_page_api core common platform host page_api)
set(allowed_mcp core common mcp)
set(all_layers core common platform host page_api ${features} shell mcp)
foreach(f ${features})
  set(allowed_${f} core common platform host page_api ${features})
endforeach()

set(faults "")
foreach(layer core common platform host page_api mcp ${features})
  file(GLOB_RECURSE sources ${SRC}/${layer}/*.h ${SRC}/${layer}/*.cpp)
  foreach(source ${sources})
    file(STRINGS ${source} lines REGEX "^[ \t]*#[ \t]*include[ \t]+\"[a-z_]+/")
    foreach(line ${lines})
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]+\"([a-z_]+)/.*" "\\1" target "${line}")
      list(FIND all_layers ${target} known)
      list(FIND allowed_${layer} ${target} ok)
      if(known GREATER -1 AND ok EQUAL -1)
        file(RELATIVE_PATH shown ${SRC} ${source})
        string(APPEND faults "  src/${shown}: ${line}  (${layer} may not use ${target})\n")
      endif()
    endforeach()
  endforeach()
endforeach()

if(faults)
  message(FATAL_ERROR "A layer includes a header of a layer above it:\n${faults}")
endif()
