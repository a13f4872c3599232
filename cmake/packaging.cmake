# Installing Quillmap as a desktop program. On Linux: the `cmake --install`
# layout (program, menu entry, icons, manual page) and the Debian package that
# CPack makes from it. On Windows: the program's icon, compiled into it, and
# the per-user installer that makensis makes (target `installer`).
# scripts/package.sh builds both packages.

# The icon is the page's own favicon art. rsvg-convert renders it in
# milliseconds, so the images are made at build time and never go stale.
find_program(RSVG_CONVERT rsvg-convert REQUIRED)
set(ICON_SVG ${CMAKE_SOURCE_DIR}/web/art/favicon.svg)

# Renders the icon as a square PNG of `size` pixels into `out`.
function(render_icon size out)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${RSVG_CONVERT} --width=${size} --height=${size} --output=${out} ${ICON_SVG}
    DEPENDS ${ICON_SVG}
    VERBATIM)
endfunction()

if(WIN32)
  find_program(ICOTOOL icotool REQUIRED)
  # Sizes for Explorer, the Start menu and the taskbar, up to high-DPI
  # screens; the largest is stored as PNG, as Windows expects it.
  set(ICO_SMALL)
  foreach(size 16 24 32 48 64)
    render_icon(${size} ${CMAKE_BINARY_DIR}/icon/${size}.png)
    list(APPEND ICO_SMALL ${CMAKE_BINARY_DIR}/icon/${size}.png)
  endforeach()
  set(ICO_LARGE ${CMAKE_BINARY_DIR}/icon/256.png)
  render_icon(256 ${ICO_LARGE})
  set(QUILLMAP_ICO ${CMAKE_BINARY_DIR}/quillmap.ico)
  add_custom_command(
    OUTPUT ${QUILLMAP_ICO}
    COMMAND ${ICOTOOL} --create --output=${QUILLMAP_ICO} ${ICO_SMALL} --raw=${ICO_LARGE}
    DEPENDS ${ICO_SMALL} ${ICO_LARGE}
    VERBATIM)

  enable_language(RC)
  configure_file(${CMAKE_SOURCE_DIR}/packaging/quillmap.rc.in ${CMAKE_BINARY_DIR}/quillmap.rc @ONLY)
  set_source_files_properties(${CMAKE_BINARY_DIR}/quillmap.rc PROPERTIES OBJECT_DEPENDS ${QUILLMAP_ICO})
  target_sources(quillmap PRIVATE ${CMAKE_BINARY_DIR}/quillmap.rc)

  # The installer is written afresh into installer/ of the build folder.
  find_program(MAKENSIS makensis)
  if(MAKENSIS)
    set(INSTALLER ${CMAKE_BINARY_DIR}/installer/Quillmap-${PROJECT_VERSION}-setup.exe)
    set(NSI ${CMAKE_SOURCE_DIR}/packaging/quillmap.nsi)
    add_custom_command(
      OUTPUT ${INSTALLER}
      COMMAND ${MAKENSIS} -V2 -DVERSION=${PROJECT_VERSION} -DEXE=$<TARGET_FILE:quillmap>
              -DICON=${QUILLMAP_ICO} -DOUTFILE=${INSTALLER} ${NSI}
      DEPENDS quillmap ${QUILLMAP_ICO} ${NSI}
      VERBATIM)
    add_custom_target(installer DEPENDS ${INSTALLER})
  endif()
  return()
endif()

include(GNUInstallDirs)

# The usual hicolor sizes, and the art itself for desktops that scale it.
set(ICON_SIZES 16 22 24 32 48 64 128 256 512)
# Everything that installing takes beside the program.
set(INSTALL_FILES)
foreach(size ${ICON_SIZES})
  set(png ${CMAKE_BINARY_DIR}/icons/${size}x${size}/quillmap.png)
  render_icon(${size} ${png})
  list(APPEND INSTALL_FILES ${png})
  install(FILES ${png} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
endforeach()
install(FILES ${ICON_SVG} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps RENAME quillmap.svg)

# Manual page and change log are installed compressed, without a time stamp.
configure_file(${CMAKE_SOURCE_DIR}/packaging/quillmap.1.in ${CMAKE_BINARY_DIR}/doc/quillmap.1 @ONLY)
configure_file(${CMAKE_SOURCE_DIR}/packaging/changelog ${CMAKE_BINARY_DIR}/doc/changelog COPYONLY)
foreach(file doc/quillmap.1 doc/changelog)
  add_custom_command(
    OUTPUT ${CMAKE_BINARY_DIR}/${file}.gz
    COMMAND gzip -9n --force --keep ${CMAKE_BINARY_DIR}/${file}
    DEPENDS ${CMAKE_BINARY_DIR}/${file}
    VERBATIM)
  list(APPEND INSTALL_FILES ${CMAKE_BINARY_DIR}/${file}.gz)
endforeach()
add_custom_target(install_files ALL DEPENDS ${INSTALL_FILES})

install(TARGETS quillmap RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_SOURCE_DIR}/packaging/quillmap.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${CMAKE_BINARY_DIR}/doc/quillmap.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/copyright ${CMAKE_BINARY_DIR}/doc/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${CMAKE_SOURCE_DIR}/packaging/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME quillmap)

# Packaging builds only what it installs (scripts/package.sh names the
# targets), not the tests and benchmarks.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quillmap)
set(CPACK_PACKAGE_VENDOR Tarrowin)
set(CPACK_PACKAGE_CONTACT "Tarrowin <support@tarrowin.com>")
# The synopsis, then the long description in lines of at most 80 characters.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "find the devices on the local network and show them in the browser
Quillmap finds the devices on the local network: NDI sources, Dante audio,
IP cameras, media players, printers, computers and network gear. It listens
to mDNS/DNS-SD, SSDP/UPnP and WS-Discovery, reads the ARP table and, on a
deep scan, knocks on a few well-known TCP ports of every address of each
local subnet. It shows the devices in the web browser, checks why a device
cannot be reached and keeps manuals and notes per device.
.
It is made for people who install and look after audio-visual systems.")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
# Library dependencies come from the program's shared libraries; xdg-open
# opens the page in the browser, without which a start from the menu shows
# nothing.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS xdg-utils)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
