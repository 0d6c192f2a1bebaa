# Folder-driven targets: a library is every .cpp below its folders, so adding
# a file never means editing a build list. Files ending in _main.cpp are
# program entry points and stay out of libraries.

function(vocari_sources out)
  set(found)
  foreach(dir IN LISTS ARGN)
    file(GLOB_RECURSE files CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.c)
    list(APPEND found ${files})
  endforeach()
  list(FILTER found EXCLUDE REGEX "_main\\.cpp$")
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# vocari_library(name STATIC|SHARED|OBJECT dir... ) with an always-present
# placeholder so an empty folder still makes a valid target.
function(vocari_library name kind)
  vocari_sources(srcs ${ARGN})
  if(NOT srcs)
    set(srcs ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  add_library(${name} ${kind} ${srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
endfunction()
