# Deployment values compiled into the program. Development defaults name hosts under the reserved
# top-level domain .invalid, so a development build never reaches a real host, and trust the
# development keys in dev-keys-NOT-FOR-RELEASE/. Anyone can build a variant by setting these.

set(_dev_keys ${CMAKE_SOURCE_DIR}/dev-keys-NOT-FOR-RELEASE)
file(READ ${_dev_keys}/bundle-signing.dev.pub.b64 TROVANA_DEV_BUNDLE_PUBKEY)
file(READ ${_dev_keys}/native-update.dev.pub.b64 TROVANA_DEV_UPDATER_PUBKEY)
string(STRIP "${TROVANA_DEV_BUNDLE_PUBKEY}" TROVANA_DEV_BUNDLE_PUBKEY)
string(STRIP "${TROVANA_DEV_UPDATER_PUBKEY}" TROVANA_DEV_UPDATER_PUBKEY)

if(TROVANA_TEST_VARIANT)
  # Loopback servers started by the tests themselves; a test CA made at configure time.
  set(_media_host "localhost:47443")
  set(_extra_ca "${CMAKE_BINARY_DIR}/test-ca/ca.pem")
  set(_download_page "https://localhost:47443/#linux")
else()
  set(_media_host "media.trovana.invalid")
  set(_extra_ca "")
  set(_download_page "https://www.trovana.invalid/#linux")
endif()

set(TROVANA_MEDIA_HOST "${_media_host}" CACHE STRING "Host (and optional :port) serving bundles and native updates")
set(TROVANA_API_HOSTS "api.trovana.invalid;api-eu.trovana.invalid" CACHE STRING "The product's two API hosts")
set(TROVANA_ANALYTICS_INGEST_HOST "ingest.analytics.trovana.invalid" CACHE STRING "Analytics ingestion host")
set(TROVANA_ANALYTICS_ASSETS_HOST "assets.analytics.trovana.invalid" CACHE STRING "Analytics assets host")
set(TROVANA_DOWNLOAD_PAGE "${_download_page}" CACHE STRING "Download page (HTTPS, path /, fragment #linux)")
set(TROVANA_BUNDLE_PUBKEY "${TROVANA_DEV_BUNDLE_PUBKEY}" CACHE STRING "Ed25519 key that signs web bundles (44 base64 characters)")
set(TROVANA_UPDATER_PUBKEY "${TROVANA_DEV_UPDATER_PUBKEY}" CACHE STRING "minisign public key file (152 base64 characters)")
set(TROVANA_EXTRA_CA_FILE "${_extra_ca}" CACHE STRING "CA file trusted besides the system store (empty in releases)")

# The version compiled into the program. Release and development builds carry the project's own;
# a test variant may be built as another one, and builds a second program and AppImage as
# TROVANA_TEST_NEXT_VERSION, so the self-update can be tried from one real build to the next.
set(TROVANA_VERSION "${PROJECT_VERSION}" CACHE STRING "Version compiled into the program (test variants only may change it)")
if(NOT TROVANA_VERSION MATCHES "^(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)(-[0-9A-Za-z.-]+)?(\\+[0-9A-Za-z.-]+)?$")
  message(FATAL_ERROR "TROVANA_VERSION must be a semantic version, not '${TROVANA_VERSION}'")
endif()
if(NOT TROVANA_TEST_VARIANT AND NOT TROVANA_VERSION STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "TROVANA_VERSION can differ from the project version (${PROJECT_VERSION}) only in a test variant")
endif()
if(TROVANA_TEST_VARIANT)
  set(TROVANA_TEST_NEXT_VERSION 1.59.0 CACHE STRING "Version of the test variant's second program and AppImage (empty: none)")
endif()

# Timings: the documented values; test variants may shorten them.
set(TROVANA_OTA_WORKER_DELAY_S 5 CACHE STRING "Seconds before the bundle worker's first pass")
set(TROVANA_OTA_WORKER_PERIOD_S 3600 CACHE STRING "Seconds between bundle worker passes")
set(TROVANA_OTA_READY_TIMEOUT_S 15 CACHE STRING "Seconds a new bundle has to report ready")
set(TROVANA_HTTP_TIMEOUT_S 300 CACHE STRING "Overall time limit of one HTTP request")
set(TROVANA_HTTP_CONNECT_TIMEOUT_S 15 CACHE STRING "Connect time limit of one HTTP request")
set(TROVANA_UPDATER_FIRST_WAIT_S 10 CACHE STRING "Seconds before the first native update check")
set(TROVANA_UPDATER_PERIOD_S 21600 CACHE STRING "Seconds between native update checks")
# The bundle type the program reports and the self-updater asks for. Release builds are the AppImage
# build unless the .deb is being made; test variants build and update real AppImages. A development
# build run from its build tree was packaged by nobody, so it answers "unknown" and the self-updater
# asks only for the platform's generic release instead of claiming the AppImage's.
if(TROVANA_RELEASE OR TROVANA_TEST_VARIANT)
  set(_bundle_type appimage)
else()
  set(_bundle_type unknown)
endif()
set(TROVANA_BUNDLE_TYPE "${_bundle_type}" CACHE STRING "Bundle type recorded in the program: appimage, deb or unknown")
set_property(CACHE TROVANA_BUNDLE_TYPE PROPERTY STRINGS appimage deb unknown)
if(NOT TROVANA_BUNDLE_TYPE MATCHES "^(appimage|deb|rpm|unknown)$")
  message(FATAL_ERROR "TROVANA_BUNDLE_TYPE must be appimage, deb, rpm or unknown, not '${TROVANA_BUNDLE_TYPE}'")
endif()

option(TROVANA_TEST_SECOND_WINDOW "Test variants only: open a second window labelled 'second'" ${TROVANA_TEST_VARIANT})

list(LENGTH TROVANA_API_HOSTS _n)
if(NOT _n EQUAL 2)
  message(FATAL_ERROR "TROVANA_API_HOSTS must name exactly two hosts, separated by ';'")
endif()
list(GET TROVANA_API_HOSTS 0 TROVANA_API_HOST_1)
list(GET TROVANA_API_HOSTS 1 TROVANA_API_HOST_2)

string(LENGTH "${TROVANA_BUNDLE_PUBKEY}" _n)
if(NOT _n EQUAL 44)
  message(FATAL_ERROR "TROVANA_BUNDLE_PUBKEY must be 44 characters of base64, not ${_n}")
endif()
string(LENGTH "${TROVANA_UPDATER_PUBKEY}" _n)
if(NOT _n EQUAL 152)
  message(FATAL_ERROR "TROVANA_UPDATER_PUBKEY must be 152 characters of base64, not ${_n}")
endif()
if(NOT TROVANA_DOWNLOAD_PAGE MATCHES "^https://[^/]+/#linux$")
  message(FATAL_ERROR "TROVANA_DOWNLOAD_PAGE must be an https:// page with path / and fragment #linux")
endif()

if(TROVANA_RELEASE)
  if(TROVANA_BUNDLE_PUBKEY STREQUAL TROVANA_DEV_BUNDLE_PUBKEY OR TROVANA_UPDATER_PUBKEY STREQUAL TROVANA_DEV_UPDATER_PUBKEY)
    message(FATAL_ERROR "A release build must not trust the development keys: set TROVANA_BUNDLE_PUBKEY and TROVANA_UPDATER_PUBKEY")
  endif()
  if(TROVANA_TEST_VARIANT OR TROVANA_TEST_SECOND_WINDOW OR NOT TROVANA_EXTRA_CA_FILE STREQUAL "")
    message(FATAL_ERROR "A release build carries no test settings (test variant, second window, extra CA)")
  endif()
endif()

if(TROVANA_RELEASE)
  set(TROVANA_RELEASE_CXX true)
else()
  set(TROVANA_RELEASE_CXX false)
endif()

