# Folder-driven targets: a library is every .cpp below its folders, so adding
# a file never means editing a build list. Files ending in _main.cpp are
# program entry points and stay out of libraries.

function(vocari_sources out)
  cmake_parse_arguments(arg "" "" "DIRS" ${ARGN})
  set(found)
  foreach(dir IN LISTS arg_DIRS)
    file(GLOB_RECURSE files CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.c)
    list(APPEND found ${files})
  endforeach()
  list(FILTER found EXCLUDE REGEX "_main\\.cpp$")
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# vocari_unity_build(target): compiles the target's files a dozen to a unit
# when VOCARI_UNITY_BUILD is on. Files of one target then share a unit, so a
# name each gives its own file (an anonymous namespace's helper or constant)
# must be unique across the target; test files keep theirs in a namespace
# named after the file.
function(vocari_unity_build target)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ${VOCARI_UNITY_BUILD} UNITY_BUILD_BATCH_SIZE 12)
endfunction()

# vocari_library(name STATIC|SHARED|OBJECT dir... ) with an always-present
# placeholder so an empty folder still makes a valid target. Its users see the
# whole source tree; the engine's own folders use vocari_layer instead.
function(vocari_library name kind)
  vocari_sources(srcs DIRS ${ARGN})
  if(NOT srcs)
    set(srcs ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  add_library(${name} ${kind} ${srcs})
  vocari_unity_build(${name})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
endfunction()

# A layer is a static library made of source folders that may include only
# its own folders and those of the layers it names in DEPENDS (and theirs).
# Each layer compiles against a tree of its own in the build folder that links
# just those folders, so an include that reaches up or sideways fails to
# compile ("No such file or directory") instead of quietly tying the layers
# into a knot. DIRS are paths relative to the source root.
#
#   vocari_layer(name DIRS engine/core DEPENDS vocari_devices [LIBS ...])
function(vocari_layer name)
  cmake_parse_arguments(arg "" "" "DIRS;DEPENDS;LIBS" ${ARGN})
  set(abs_dirs)
  foreach(dir IN LISTS arg_DIRS)
    list(APPEND abs_dirs ${PROJECT_SOURCE_DIR}/${dir})
  endforeach()
  vocari_sources(srcs DIRS ${abs_dirs})
  if(NOT srcs)
    set(srcs ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  add_library(${name} STATIC ${srcs})
  vocari_unity_build(${name})

  set(visible ${arg_DIRS})
  foreach(dep IN LISTS arg_DEPENDS)
    get_target_property(dep_visible ${dep} VOCARI_VISIBLE_DIRS)
    list(APPEND visible ${dep_visible})
  endforeach()
  list(REMOVE_DUPLICATES visible)
  list(SORT visible)
  set_target_properties(${name} PROPERTIES VOCARI_VISIBLE_DIRS "${visible}")

  set(tree ${CMAKE_BINARY_DIR}/layers/${name})
  file(REMOVE_RECURSE ${tree})
  foreach(dir IN LISTS visible)
    # A folder already linked through its parent is reachable as it is;
    # linking it again would write into the source tree.
    set(covered FALSE)
    foreach(other IN LISTS visible)
      string(FIND "${dir}" "${other}/" at)
      if(at EQUAL 0)
        set(covered TRUE)
      endif()
    endforeach()
    if(NOT covered)
      get_filename_component(parent ${tree}/${dir} DIRECTORY)
      file(MAKE_DIRECTORY ${parent})
      file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${dir} ${tree}/${dir} SYMBOLIC)
    endif()
  endforeach()
  target_include_directories(${name} PUBLIC ${tree})
  target_link_libraries(${name} PUBLIC ${arg_DEPENDS} ${arg_LIBS})
endfunction()
