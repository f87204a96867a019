# Debian's hardening flags, as dpkg-buildflags gives them with hardening=+all:
# stack protector, format-string checks, fortified libc calls, and a
# read-only GOT bound at load time (relro and bind-now). Position-independent
# executables are on already (CMAKE_POSITION_INDEPENDENT_CODE, and gcc's
# default on Debian).
#
# Fortify needs an optimising build (glibc warns without -O, which -Werror
# turns into a failure), and the sanitizers replace the libc calls it checks,
# so the Debug and the sanitizer builds go without it.
option(ZARV_HARDENING "Build with Debian's hardening flags" ON)
if(NOT ZARV_HARDENING)
    return()
endif()

add_compile_options(-fstack-protector-strong -Wformat -Werror=format-security)
if(NOT ZARV_SANITIZE AND NOT ZARV_FUZZ)
    # Undefined first: a toolchain that defines it already would warn of the
    # redefinition. (Kept among the options, which come after definitions.)
    add_compile_options("$<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")
endif()
add_link_options(LINKER:-z,relro LINKER:-z,now)
