# Release artefacts: the AppImage (target `appimage`, scripts/make-appimage.sh) and the .deb (CPack,
# `cpack -G DEB` in the build directory or the target `deb`). Both carry the desktop entry, the icons
# and the AppStream metainfo from packaging/linux/.

set(TROVANA_APP_ID dev.quillmark.trovana.global)
string(REGEX REPLACE "#linux$" "" TROVANA_HOMEPAGE "${TROVANA_DOWNLOAD_PAGE}")
# The release date in the metainfo: SOURCE_DATE_EPOCH when set (reproducible builds), else today.
string(TIMESTAMP TROVANA_RELEASE_DATE "%Y-%m-%d" UTC)
set(TROVANA_METAINFO ${CMAKE_BINARY_DIR}/packaging/${TROVANA_APP_ID}.metainfo.xml)
configure_file(${CMAKE_SOURCE_DIR}/packaging/linux/${TROVANA_APP_ID}.metainfo.xml.in ${TROVANA_METAINFO} @ONLY)

# ---------------------------------------------------------------------------------------------
# AppImage: what the packer needs to know about this build.
# zstd level of the SquashFS: 19 packs a release about 7 % smaller than 8 but takes some twenty
# times as long (about three minutes on two cores); test builds pack often and want it quick.
if(TROVANA_RELEASE)
  set(_zstd_level 19)
else()
  set(_zstd_level 8)
endif()
set(TROVANA_APPIMAGE_ZSTD_LEVEL ${_zstd_level} CACHE STRING "zstd compression level of the AppImage's SquashFS (1-22)")
if(TARGET trovana_appimage_runtime)
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/packaging/appimage.env CONTENT
"VERSION='${TROVANA_VERSION}'
BUNDLE_TYPE='${TROVANA_BUNDLE_TYPE}'
PROGRAM='$<TARGET_FILE:trovana-global>'
RUNTIME='$<TARGET_FILE:trovana_appimage_runtime>'
METAINFO='${TROVANA_METAINFO}'
ZSTD_LEVEL='${TROVANA_APPIMAGE_ZSTD_LEVEL}'
")
  set(TROVANA_APPIMAGE_FILE ${CMAKE_BINARY_DIR}/Trovana_Global_${TROVANA_VERSION}_amd64.AppImage)
  add_custom_command(OUTPUT ${TROVANA_APPIMAGE_FILE}
    COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/make-appimage.sh ${CMAKE_BINARY_DIR}
    DEPENDS trovana-global trovana_appimage_runtime ${CMAKE_SOURCE_DIR}/scripts/make-appimage.sh
            ${CMAKE_SOURCE_DIR}/packaging/appimage/AppRun ${CMAKE_SOURCE_DIR}/packaging/appimage/exclude-libs.txt
            ${CMAKE_SOURCE_DIR}/packaging/linux/${TROVANA_APP_ID}.desktop ${TROVANA_METAINFO}
    COMMENT "Packing Trovana_Global_${TROVANA_VERSION}_amd64.AppImage"
    VERBATIM USES_TERMINAL)
  add_custom_target(appimage DEPENDS ${TROVANA_APPIMAGE_FILE})
endif()

# The test variant's second AppImage, of the program built as TROVANA_TEST_NEXT_VERSION: the first
# AppImage's AppDir with only the program and the metainfo exchanged (target appimage-next).
if(TARGET trovana_appimage_runtime AND TARGET trovana-global-next)
  function(trovana_metainfo_for_version out version)
    set(TROVANA_VERSION ${version})
    configure_file(${CMAKE_SOURCE_DIR}/packaging/linux/${TROVANA_APP_ID}.metainfo.xml.in ${out} @ONLY)
  endfunction()
  set(_next_metainfo ${CMAKE_BINARY_DIR}/next-version/${TROVANA_APP_ID}.metainfo.xml)
  trovana_metainfo_for_version(${_next_metainfo} ${TROVANA_TEST_NEXT_VERSION})
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/packaging/appimage-next.env CONTENT
"VERSION='${TROVANA_TEST_NEXT_VERSION}'
BUNDLE_TYPE='${TROVANA_BUNDLE_TYPE}'
PROGRAM='$<TARGET_FILE:trovana-global-next>'
RUNTIME='$<TARGET_FILE:trovana_appimage_runtime>'
METAINFO='${_next_metainfo}'
ZSTD_LEVEL='${TROVANA_APPIMAGE_ZSTD_LEVEL}'
BASE_APPDIR='${CMAKE_BINARY_DIR}/appimage/AppDir'
BASE_PROGRAM='$<TARGET_FILE:trovana-global>'
APPDIR_NAME='AppDir-next'
")
  set(TROVANA_APPIMAGE_NEXT_FILE ${CMAKE_BINARY_DIR}/next-version/Trovana_Global_${TROVANA_TEST_NEXT_VERSION}_amd64.AppImage)
  add_custom_command(OUTPUT ${TROVANA_APPIMAGE_NEXT_FILE}
    COMMAND ${CMAKE_COMMAND} -E env TROVANA_APPIMAGE_SETTINGS=${CMAKE_BINARY_DIR}/packaging/appimage-next.env
            bash ${CMAKE_SOURCE_DIR}/scripts/make-appimage.sh ${CMAKE_BINARY_DIR} ${CMAKE_BINARY_DIR}/next-version
    # The first AppImage's AppDir is reached through a target dependency, not its file: a file made by
    # another target's command would be made twice, at once, by parallel builds.
    DEPENDS trovana-global-next trovana-global ${_next_metainfo} ${CMAKE_SOURCE_DIR}/scripts/make-appimage.sh
            ${CMAKE_SOURCE_DIR}/packaging/appimage/AppRun ${CMAKE_SOURCE_DIR}/packaging/appimage/exclude-libs.txt
    COMMENT "Packing Trovana_Global_${TROVANA_TEST_NEXT_VERSION}_amd64.AppImage"
    VERBATIM USES_TERMINAL)
  add_custom_target(appimage-next DEPENDS ${TROVANA_APPIMAGE_NEXT_FILE})
  add_dependencies(appimage-next appimage)
endif()

# ---------------------------------------------------------------------------------------------
# Installation (what the .deb carries) and CPack.
if(TARGET trovana-global)
  include(GNUInstallDirs)
  install(TARGETS trovana-global RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/linux/${TROVANA_APP_ID}.desktop
          DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  install(FILES ${TROVANA_METAINFO} DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
  foreach(size 32 64 128 192 512)
    install(FILES ${CMAKE_SOURCE_DIR}/web/dist-native/icons/${size}x${size}.png
            DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps RENAME ${TROVANA_APP_ID}.png)
  endforeach()
  install(FILES ${CMAKE_SOURCE_DIR}/web/dist-native/icons/128x128@2x.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/256x256/apps RENAME ${TROVANA_APP_ID}.png)
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/deb/copyright DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/trovana-global)
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/deb/lintian-overrides
          DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME trovana-global)
  install(FILES ${CMAKE_BINARY_DIR}/packaging/changelog.Debian.gz DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/trovana-global)
  configure_file(${CMAKE_SOURCE_DIR}/packaging/deb/trovana-global.1.in ${CMAKE_BINARY_DIR}/packaging/trovana-global.1 @ONLY)
  execute_process(COMMAND gzip -9nf ${CMAKE_BINARY_DIR}/packaging/trovana-global.1)
  install(FILES ${CMAKE_BINARY_DIR}/packaging/trovana-global.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  # Debian's changelog, compressed as policy wants (lintian: no-changelog otherwise).
  string(TIMESTAMP TROVANA_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
  configure_file(${CMAKE_SOURCE_DIR}/packaging/deb/changelog.in ${CMAKE_BINARY_DIR}/packaging/changelog @ONLY)
  execute_process(COMMAND gzip -9nf ${CMAKE_BINARY_DIR}/packaging/changelog)
  file(RENAME ${CMAKE_BINARY_DIR}/packaging/changelog.gz ${CMAKE_BINARY_DIR}/packaging/changelog.Debian.gz)

  set(CPACK_PACKAGE_NAME trovana-global)
  set(CPACK_PACKAGE_VENDOR "Quillmark Labs")
  set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "collection tracker and trading board for a trading card game")
  set(CPACK_PACKAGE_DESCRIPTION
"Trovana Global keeps a trading card collection, its sets and conditions in one
place, shows what it is worth and finds collectors to trade with. It is a GTK
and WebKitGTK desktop program whose interface updates itself over the air.")
  set(CPACK_PACKAGE_CONTACT "Quillmark Labs <linux@quillmark.invalid>")
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_STRIP_FILES ON)
  # A Debian revision: the package is made from an upstream release, not maintained in Debian's tree.
  set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
  set(CPACK_PACKAGE_FILE_NAME trovana-global_${PROJECT_VERSION}-1_amd64)
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
  # Not "games": Debian keeps that section for programs under /usr/games.
  set(CPACK_DEBIAN_PACKAGE_SECTION misc)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${TROVANA_HOMEPAGE}")
  # The helpers WebKitGTK starts and the programs the desktop integration runs are not linked, so
  # shlibdeps cannot see them.
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils, desktop-file-utils, ca-certificates")
  set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
  # Directories the package creates must be root's with mode 0755 whatever the build's umask.
  set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
      OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  # A .deb made from a build that records another bundle type would answer the wrong one.
  set(CPACK_TROVANA_BUNDLE_TYPE ${TROVANA_BUNDLE_TYPE})
  set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_SOURCE_DIR}/packaging/deb/cpack-check.cmake)
  include(CPack)
  add_custom_target(deb COMMAND ${CMAKE_CPACK_COMMAND} -G DEB --config ${CMAKE_BINARY_DIR}/CPackConfig.cmake
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR} DEPENDS trovana-global USES_TERMINAL)
endif()
