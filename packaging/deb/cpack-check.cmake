# Read by CPack before it packs: the .deb must come from a build that answers "deb" when the pages ask
# for the bundle type, and whose self-updater asks for the .deb's release.
if(CPACK_GENERATOR STREQUAL "DEB" AND NOT CPACK_TROVANA_BUNDLE_TYPE STREQUAL "deb")
  message(FATAL_ERROR "This build records bundle type '${CPACK_TROVANA_BUNDLE_TYPE}': configure a build "
                      "with -DTROVANA_BUNDLE_TYPE=deb to make the .deb")
endif()
