# Each engine layer compiles against a tree that holds only its own folders
# and those below it. These probes compile one include against a layer's
# tree: a header of its own or from below must be found, one from above or
# beside it must not. A probe of the second kind passes only on the compiler's
# "not found" for that very header (in gcc's or clang's words, as the sanitizer
# builds use clang), so a probe broken for another reason fails.
set(layer_probes
  # layer              header                                  visible
  "vocari_base         engine/base/engine_event.h                  yes"
  "vocari_base         engine/dsp/dsp_node.h                       no"
  "vocari_dsp          engine/dsp/hosted/plugin_process_link.h     yes"
  "vocari_dsp          engine/plugins/worker_modes.h               no"
  "vocari_dsp          engine/devices/sample_ring.h                no"
  "vocari_devices      engine/devices/device_side.h                yes"
  "vocari_devices      engine/core/audio_engine.h                  no"
  "vocari_devices      engine/persona/persona_config.h             no"
  "vocari_core         engine/core/audio_engine.h                  yes"
  "vocari_core         engine/server/engine_server.h               no"
  "vocari_core         engine/plugins/worker_modes.h               no"
  "vocari_routing      engine/routing/app_identity.h               yes"
  "vocari_routing      engine/core/audio_engine.h                  no"
  "vocari_routing      engine/server/engine_server.h               no"
  "vocari_server       engine/server/engine_server.h               yes"
  "vocari_server       engine/app/engine_process.h                 no")

foreach(row IN LISTS layer_probes)
  string(REGEX REPLACE " +" ";" fields "${row}")
  list(GET fields 0 layer)
  list(GET fields 1 header)
  list(GET fields 2 visible)
  string(REGEX REPLACE "[/.]" "_" stem "${layer}_${header}")
  set(probe ${CMAKE_CURRENT_BINARY_DIR}/layer_probes/${stem}.cpp)
  file(WRITE ${probe} "#include \"${header}\"\n")
  set(name layering.${layer}_${visible}_${header})
  add_test(NAME ${name}
    COMMAND ${CMAKE_CXX_COMPILER} -std=c++20 -fsyntax-only -I${CMAKE_BINARY_DIR}/layers/${layer} ${probe})
  if(visible STREQUAL "no")
    string(REPLACE "." "\\." escaped "${header}")
    set_tests_properties(${name} PROPERTIES PASS_REGULAR_EXPRESSION
      "${escaped}: No such file or directory;'${escaped}' file not found")
  endif()
endforeach()
