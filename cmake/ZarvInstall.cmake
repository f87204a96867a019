# Where `cmake --install` and the .deb put things.
#
# The programs carry their package tree compiled in: the daemon spools into
# /opt/kelmot/kelmot-printer-q227//scan and the watchdog works in its temp/
# and log/ directories, whatever the install prefix. So everything of that
# tree is installed to absolute destinations, deliberately, and does not move
# with CMAKE_INSTALL_PREFIX (a staging install uses DESTDIR). What the prefix
# does decide is where the client and the systemd units go, by the GNU
# directory names.
include(GNUInstallDirs)

set(ZARV_PACKAGE_TREE /opt/kelmot/kelmot-printer-q227)
set(ZARV_PACKAGE_BINDIR ${ZARV_PACKAGE_TREE}/bin)
set(ZARV_SYSTEMD_UNIT_DIR lib/systemd/system CACHE STRING
    "Directory of the systemd units, relative to the install prefix")

# Directories made along the way (bin/, the prefix's parents) get 0755
# whatever the umask of the one who installs or packages.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE
    GROUP_READ GROUP_EXECUTE
    WORLD_READ WORLD_EXECUTE)

# zarv_install_dirs(COMPONENT dir...): creates empty directories of the
# package tree, mode 0755. They belong to root: the daemon and the watchdog
# run as root, and clients only read the 0666 spool files (the daemon deletes
# them). Nobody else may write there; in the scan directory that also keeps
# the variant marker kw_ctrl.cfg in root's hands.
function(zarv_install_dirs component)
    foreach(dir ${ARGN})
        install(DIRECTORY DESTINATION ${dir} COMPONENT ${component})
    endforeach()
endfunction()
