# Shared libraries that tests load at run time (in-process servers).
add_library(vocari_test_inproc_server SHARED ${CMAKE_CURRENT_LIST_DIR}/platform/fixtures/test_inproc_server.cc)
target_link_libraries(vocari_test_inproc_server PRIVATE vocari_platform)
target_include_directories(vocari_test_inproc_server PRIVATE ${PROJECT_SOURCE_DIR})
set_target_properties(vocari_test_inproc_server PROPERTIES CXX_VISIBILITY_PRESET hidden)
if(TARGET vocari-platform-tests)
  add_dependencies(vocari-platform-tests vocari_test_inproc_server)
endif()

# The ASIO bridge's tests load the real library and find it as hosts do.
if(TARGET vocari-asio-bridge-tests)
  add_dependencies(vocari-asio-bridge-tests VocariAsioBridge)
  target_sources(vocari-asio-bridge-tests PRIVATE ${PROJECT_SOURCE_DIR}/tools/asio_host/asio_host.cpp)
endif()

# The programs the plugin-hosting tests start, kill or read from.
add_executable(vocari-worker-probe ${CMAKE_CURRENT_LIST_DIR}/plugins/fixtures/worker_probe.cc)
target_link_libraries(vocari-worker-probe PRIVATE vocari_engine_lib vocari_alloc)
if(TARGET vocari-plugins-tests)
  add_dependencies(vocari-plugins-tests vocari-worker-probe vocari-engine)
endif()

# The test plugin in its variants, each a VST3 bundle under vst3-fixtures/VST3.
# They share the engine's one build of the JUCE modules.
function(vocari_fixture_plugin name code variant)
  juce_add_plugin(${name} FORMATS VST3 PRODUCT_NAME ${name} COMPANY_NAME Vocari
    PLUGIN_MANUFACTURER_CODE Vcri PLUGIN_CODE ${code} IS_SYNTH FALSE NEEDS_MIDI_INPUT FALSE
    NEEDS_MIDI_OUTPUT FALSE COPY_PLUGIN_AFTER_BUILD FALSE)
  target_sources(${name} PRIVATE ${CMAKE_CURRENT_LIST_DIR}/plugins/fixtures/fixture_plugin.cc)
  target_compile_definitions(${name} PRIVATE ${variant})
  target_link_libraries(${name} PRIVATE vocari_juce)
  # clang links a sanitizer's runtime into programs only: a sanitized plugin
  # takes it from the host that loads it, so its references stay undefined
  # where JUCE's wrapper otherwise refuses any.
  if(CMAKE_CXX_FLAGS MATCHES "-fsanitize=")
    target_link_options(${name}_VST3 PRIVATE "-Wl,-z,undefs")
  endif()
  set_target_properties(${name} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/vst3-fixtures
    ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/vst3-fixtures)
  if(TARGET vocari-plugins-tests)
    add_dependencies(vocari-plugins-tests ${name}_VST3)
  endif()
endfunction()
vocari_fixture_plugin(VocariFixtureGain Fxga VOCARI_FIXTURE_GAIN=1)
vocari_fixture_plugin(VocariFixtureMono Fxmo VOCARI_FIXTURE_MONO=1)
vocari_fixture_plugin(VocariFixtureCrash Fxcr VOCARI_FIXTURE_CRASH=1)
vocari_fixture_plugin(VocariFixtureHang Fxha VOCARI_FIXTURE_HANG=1)
vocari_fixture_plugin(VocariFixtureWindow Fxwi VOCARI_FIXTURE_WINDOW=1)
if(TARGET vocari-plugins-tests)
  target_compile_definitions(vocari-plugins-tests PRIVATE VOCARI_FIXTURE_DIR="${CMAKE_BINARY_DIR}/vst3-fixtures/VST3")
endif()
# The running engine's counted events include a hosted plugin's.
if(TARGET vocari-diagnostics-tests)
  add_dependencies(vocari-diagnostics-tests VocariFixtureGain_VST3 vocari-engine)
  target_compile_definitions(vocari-diagnostics-tests PRIVATE VOCARI_FIXTURE_DIR="${CMAKE_BINARY_DIR}/vst3-fixtures/VST3")
endif()

# The AI voice tests: a probe program that plays an engine in a folder of its
# own, the runtime library fetched by tools/install-deps and the DirectML.dll
# stand-in, which together make a runtime folder.
add_executable(vocari-ai-probe ${CMAKE_CURRENT_LIST_DIR}/persona/fixtures/ai_probe.cc)
target_link_libraries(vocari-ai-probe PRIVATE vocari_engine_lib vocari_alloc)
if(TARGET vocari-persona-tests)
  add_dependencies(vocari-persona-tests vocari-ai-probe vocari_directml_standin)
  add_dependencies(vocari-persona-tests vocari-engine)
  target_compile_definitions(vocari-persona-tests PRIVATE VOCARI_ORT_LIBRARY="${VOCARI_ORT_LIBRARY}"
    VOCARI_DIRECTML_STANDIN="$<TARGET_FILE:vocari_directml_standin>")
endif()
set(ai_models ${VOCARI_AI_TEST_MODELS})
if(TARGET vocari-persona-tests)
  add_dependencies(vocari-persona-tests vocari-ai-test-models)
  target_compile_definitions(vocari-persona-tests PRIVATE VOCARI_TEST_MODELS_DIR="${ai_models}")
endif()

# A plugin file with two classes: the gain plugin's, passed through, and a second one.
set(two_class_bundle ${CMAKE_BINARY_DIR}/vst3-fixtures/VST3/VocariFixtureTwo.vst3)
add_library(VocariFixtureTwo MODULE ${CMAKE_CURRENT_LIST_DIR}/plugins/fixtures/two_class_plugin.cc)
target_include_directories(VocariFixtureTwo PRIVATE
  ${JUCE_MODULES_DIR}/juce_audio_processors/format_types/VST3_SDK)
target_compile_definitions(VocariFixtureTwo PRIVATE VOCARI_GAIN_MODULE="${CMAKE_BINARY_DIR}/vst3-fixtures/VST3/VocariFixtureGain.vst3/Contents/x86_64-linux/VocariFixtureGain.so")
set_target_properties(VocariFixtureTwo PROPERTIES PREFIX "" OUTPUT_NAME VocariFixtureTwo
  LIBRARY_OUTPUT_DIRECTORY ${two_class_bundle}/Contents/x86_64-linux)
target_link_libraries(VocariFixtureTwo PRIVATE ${CMAKE_DL_LIBS})
add_dependencies(VocariFixtureTwo VocariFixtureGain_VST3)
if(TARGET vocari-plugins-tests)
  add_dependencies(vocari-plugins-tests VocariFixtureTwo)
endif()

# The live AI voice test runs the engine program on the runtime and generated
# models; the README's examples run every program.
if(TARGET vocari-app-tests)
  add_dependencies(vocari-app-tests vocari-programs)
  add_dependencies(vocari-app-tests vocari-ai-test-models vocari_directml_standin)
  target_compile_definitions(vocari-app-tests PRIVATE VOCARI_ORT_LIBRARY="${VOCARI_ORT_LIBRARY}"
    VOCARI_DIRECTML_STANDIN="$<TARGET_FILE:vocari_directml_standin>" VOCARI_TEST_MODELS_DIR="${ai_models}")
endif()
