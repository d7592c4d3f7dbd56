# SPDX-License-Identifier: MIT
# Defines the imported target re2::re2: from RE2's own CMake package when it
# ships one, else from its pkg-config file (Debian's libre2-dev ships only
# that). Used by the build and by the installed package configuration, since
# a consumer of the static library links RE2 too.
if(NOT TARGET re2::re2)
  find_package(re2 CONFIG QUIET)
  if(NOT TARGET re2::re2)
    find_package(PkgConfig REQUIRED)
    pkg_check_modules(IRCSCRIPT_RE2 REQUIRED IMPORTED_TARGET GLOBAL re2)
    add_library(re2::re2 INTERFACE IMPORTED GLOBAL)
    set_target_properties(re2::re2 PROPERTIES INTERFACE_LINK_LIBRARIES PkgConfig::IRCSCRIPT_RE2)
  endif()
endif()
