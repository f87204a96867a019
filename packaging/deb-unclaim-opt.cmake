# Run by CPack after it has made the .deb (CPACK_POST_BUILD_SCRIPTS): takes
# the entry ./opt/ out of the package's data archive, so that the package
# does not claim /opt. /opt belongs to the system (base-files makes it), and
# dpkg deletes a directory that only removed packages claimed once nothing is
# left in it. CPack's DEB generator writes every parent directory of the
# installed files and has no way to leave one out, hence this rewrite.
#
# The archive is unpacked and written again from the same list of entries,
# in the same order, less ./opt/, with root as owner (as CPack writes it);
# modes and times come from the unpacked tree.
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
    if(NOT deb MATCHES "\\.deb$")
        continue()
    endif()
    set(work ${deb}.unclaim)
    file(REMOVE_RECURSE ${work})
    file(MAKE_DIRECTORY ${work}/root)
    execute_process(COMMAND ${CPACK_ZARV_AR} x ${deb} WORKING_DIRECTORY ${work}
                    COMMAND_ERROR_IS_FATAL ANY)
    file(GLOB data RELATIVE ${work} ${work}/data.tar.*)
    file(GLOB control RELATIVE ${work} ${work}/control.tar.*)
    if(NOT data STREQUAL "data.tar.gz" OR NOT control MATCHES "^control\\.tar\\.[a-z]+$")
        message(FATAL_ERROR "${deb}: unexpected members '${data}' '${control}' (a gzip data archive expected)")
    endif()
    execute_process(COMMAND tar -tzf data.tar.gz WORKING_DIRECTORY ${work}
                    OUTPUT_FILE entries COMMAND_ERROR_IS_FATAL ANY)
    file(STRINGS ${work}/entries entries)
    list(REMOVE_ITEM entries "./opt/")
    list(JOIN entries "\n" list)
    file(WRITE ${work}/entries "${list}\n")
    execute_process(COMMAND tar -xpzf ../data.tar.gz WORKING_DIRECTORY ${work}/root
                    COMMAND_ERROR_IS_FATAL ANY)
    file(REMOVE ${work}/data.tar.gz)
    execute_process(COMMAND tar --create --no-recursion --format=gnu --owner=root:0 --group=root:0
                            -C root -T entries -f data.tar
                    WORKING_DIRECTORY ${work} COMMAND_ERROR_IS_FATAL ANY)
    execute_process(COMMAND gzip -9n data.tar WORKING_DIRECTORY ${work} COMMAND_ERROR_IS_FATAL ANY)
    file(REMOVE ${deb})
    execute_process(COMMAND ${CPACK_ZARV_AR} rcD ${deb} debian-binary ${control} data.tar.gz
                    WORKING_DIRECTORY ${work} COMMAND_ERROR_IS_FATAL ANY)
    file(REMOVE_RECURSE ${work})
endforeach()
