# Heavy libraries bound at first use (src/core/lazy_library.h, tools/lazy_stubs.cpp).
#
# kestrovia_heavy_dependency(NAME REAL <target> FILES <library files>) makes `kestrovia_dep_<NAME>`, the
# target the layers link in place of <target>. Its include folders and compile flags are always the real
# target's. What it links depends on the target being linked, through its KESTROVIA_LAZY property: the
# `kestrovia` executable gets a generated stub library for the files that no eager dependency needs (and
# links the rest directly); every other program (tests, benchmarks) links <target> as before.

if(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64)$")
  set(KESTROVIA_LAZY_DEFAULT ON)
else()
  set(KESTROVIA_LAZY_DEFAULT OFF)
endif()
option(KESTROVIA_LAZY_LIBRARIES "Bind the heavy shared libraries at their first use (x86-64 Linux)"
       ${KESTROVIA_LAZY_DEFAULT})

if(KESTROVIA_LAZY_LIBRARIES)
  add_executable(lazy_stubs ${CMAKE_SOURCE_DIR}/tools/lazy_stubs.cpp)
  target_link_libraries(lazy_stubs PRIVATE ${CMAKE_DL_LIBS})
endif()

# The library files, each by its real path, that eager dependencies link: KESTROVIA_EAGER_FILES.
function(kestrovia_eager_files)
  set(files)
  foreach(f ${ARGN})
    if(IS_ABSOLUTE "${f}" AND EXISTS "${f}")
      get_filename_component(real "${f}" REALPATH)
      list(APPEND files "${real}")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES files)
  set(KESTROVIA_EAGER_FILES ${files} PARENT_SCOPE)
endfunction()

# Libraries the process shares with eager code whatever a module's list says: the GLib family, zlib,
# X11 and its extensions, the C++ runtime.
set(KESTROVIA_ALWAYS_EAGER_REGEX
    "^lib(glib|gobject|gio|gmodule|gthread)-2\\.0\\.so|^libz\\.so|^libX[a-z]*\\.so|^libxcb|^lib(std)?c\\+\\+")

function(kestrovia_heavy_dependency name)
  cmake_parse_arguments(H "" "REAL" "FILES" ${ARGN})
  set(dep kestrovia_dep_${name})
  add_library(${dep} INTERFACE)
  target_include_directories(${dep} SYSTEM INTERFACE $<TARGET_PROPERTY:${H_REAL},INTERFACE_INCLUDE_DIRECTORIES>)
  target_compile_options(${dep} INTERFACE $<TARGET_PROPERTY:${H_REAL},INTERFACE_COMPILE_OPTIONS>)
  target_compile_definitions(${dep} INTERFACE $<TARGET_PROPERTY:${H_REAL},INTERFACE_COMPILE_DEFINITIONS>)
  if(NOT KESTROVIA_LAZY_LIBRARIES)
    target_link_libraries(${dep} INTERFACE ${H_REAL})
    return()
  endif()
  set(stubbed)
  set(eager)
  foreach(f ${H_FILES})
    get_filename_component(real "${f}" REALPATH)
    get_filename_component(file_name "${f}" NAME)
    if(real IN_LIST KESTROVIA_EAGER_FILES OR file_name MATCHES "${KESTROVIA_ALWAYS_EAGER_REGEX}")
      list(APPEND eager "${f}")
    else()
      list(APPEND stubbed "${f}")
    endif()
  endforeach()
  set(eager_args)
  foreach(f ${KESTROVIA_EAGER_FILES})
    list(APPEND eager_args --eager ${f})
  endforeach()
  set(out ${CMAKE_BINARY_DIR}/generated/lazy_${name}.cpp)
  add_custom_command(
    OUTPUT ${out}
    COMMAND lazy_stubs ${out} ${eager_args} ${stubbed}
    DEPENDS lazy_stubs ${stubbed} ${KESTROVIA_EAGER_FILES}
    COMMENT "Generating the stubs of ${name}")
  add_library(kestrovia_lazy_${name} STATIC ${out})
  target_include_directories(kestrovia_lazy_${name} PRIVATE ${CMAKE_SOURCE_DIR}/src)
  # The resolver's kestrovia_lazy_bind lives in the core layer, after the stubs on the link line.
  target_link_libraries(kestrovia_lazy_${name} PUBLIC kestrovia_core ${CMAKE_DL_LIBS} ${eager})
  target_link_libraries(${dep} INTERFACE
    $<IF:$<BOOL:$<TARGET_PROPERTY:KESTROVIA_LAZY>>,kestrovia_lazy_${name},${H_REAL}>)
  target_link_options(${dep} INTERFACE $<TARGET_PROPERTY:${H_REAL},INTERFACE_LINK_OPTIONS>)
endfunction()
