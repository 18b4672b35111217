# Hardening for every build of the programs, the package's and a developer's alike: what
# dpkg-buildflags gives every program Debian 12 builds, with immediate binding, plus stack-clash and
# control-flow protection. Quellorn runs as root and parses whatever any client on the network
# sends, so a build from a checkout is hardened as the package is.
#
# Position-independent executables whatever the compiler's default. -fPIE, not CMake's
# POSITION_INDEPENDENT_CODE: that gives the static libraries -fPIC, whose interposable functions
# g++ will not inline, and every library here ends up in an executable.
add_compile_options(-fPIE -fstack-protector-strong -fstack-clash-protection -fcf-protection
                    -Wformat -Werror=format-security)
add_link_options(-pie LINKER:-z,relro LINKER:-z,now)

# _FORTIFY_SOURCE checks only where the optimiser can see the sizes of buffers; without
# optimisation glibc warns that it does nothing, which -Werror makes an error. So it goes with
# the build types that optimise (RelWithDebInfo, the default, among them), not with Debug, nor
# with one whose flags are the caller's own. The sanitizers leave it out too: a fortified call
# goes to glibc's __*_chk functions, which AddressSanitizer does not intercept, so it would no
# longer see those accesses. -U first, for a compiler that defines it already.
if(NOT QUELLORN_SANITIZE)
  add_compile_options(
    "$<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")
endif()
