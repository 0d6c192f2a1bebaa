# Reference libraries the DSP benchmarks compare against (FFTW 3, Rubber Band
# 3, SoundTouch 2). Benchmark-only: the product never links them. Each
# comparison is compiled in only when its library is found, so the benchmark
# still builds without them.
if(TARGET vocari-bench)
  find_package(PkgConfig QUIET)
  if(PkgConfig_FOUND)
    pkg_check_modules(VOCARI_REF_FFTW3F QUIET IMPORTED_TARGET fftw3f)
    pkg_check_modules(VOCARI_REF_RUBBERBAND QUIET IMPORTED_TARGET rubberband)
    pkg_check_modules(VOCARI_REF_SOUNDTOUCH QUIET IMPORTED_TARGET soundtouch)
  endif()
  foreach(lib FFTW3F RUBBERBAND SOUNDTOUCH)
    if(VOCARI_REF_${lib}_FOUND)
      target_link_libraries(vocari-bench PRIVATE PkgConfig::VOCARI_REF_${lib})
      target_compile_definitions(vocari-bench PRIVATE VOCARI_REF_${lib}=1)
    else()
      message(STATUS "vocari-bench: ${lib} not found; its comparison is skipped")
    endif()
  endforeach()
endif()

# LADSPA plugins (Debian's lsp-plugins-ladspa, swh-plugins, tap-plugins) are
# loaded at run time with dlopen; only the SDK header is needed to build.
if(TARGET vocari-bench)
  include(CheckIncludeFileCXX)
  check_include_file_cxx(ladspa.h VOCARI_HAVE_LADSPA_H)
  if(VOCARI_HAVE_LADSPA_H)
    target_compile_definitions(vocari-bench PRIVATE VOCARI_REF_LADSPA=1)
    target_link_libraries(vocari-bench PRIVATE ${CMAKE_DL_LIBS})
  else()
    message(STATUS "vocari-bench: ladspa.h not found; the effect references are skipped")
  endif()
endif()

# speexdsp's resampler, the reference of the bus-source resampler.
if(TARGET vocari-bench AND PkgConfig_FOUND)
  pkg_check_modules(VOCARI_REF_SPEEXDSP QUIET IMPORTED_TARGET speexdsp)
  if(VOCARI_REF_SPEEXDSP_FOUND)
    target_link_libraries(vocari-bench PRIVATE PkgConfig::VOCARI_REF_SPEEXDSP)
    target_compile_definitions(vocari-bench PRIVATE VOCARI_REF_SPEEXDSP=1)
  else()
    message(STATUS "vocari-bench: speexdsp not found; the resampler reference is skipped")
  endif()
endif()
