# Debian's hardening set per target, like the warnings, so that a parent project that embeds
# libmovra keeps its own flags: stack protector, fortified libc calls, read-only relocations
# bound at load, and PIE for programs.
include(CheckPIESupported)
check_pie_supported(LANGUAGES CXX)

function(movra_hardening target)
  get_target_property(type ${target} TYPE)
  target_compile_options(${target} PRIVATE -fstack-protector-strong)
  # Fortification needs the optimiser, and the sanitizers check those calls themselves.
  if(NOT MOVRA_SANITIZE)
    target_compile_options(${target} PRIVATE
      $<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2>)
  endif()
  if(type MATCHES "^(EXECUTABLE|SHARED_LIBRARY|MODULE_LIBRARY)$")
    target_link_options(${target} PRIVATE -Wl,-z,relro -Wl,-z,now)
  endif()
  if(type STREQUAL "EXECUTABLE")
    set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  endif()
endfunction()
