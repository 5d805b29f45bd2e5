# A certificate authority for the loopback HTTPS servers of the tests, made with the openssl tool at
# configure time: ${build}/test-ca/ca.pem (trusted by test variants besides the system store, see
# TROVANA_EXTRA_CA_FILE) and a server certificate for localhost, 127.0.0.1 and ::1 signed by it.
# Made once per build directory; delete the directory to make a new one.

set(TROVANA_TEST_CA_DIR "${CMAKE_BINARY_DIR}/test-ca")

function(_trovana_openssl)
  execute_process(COMMAND ${TROVANA_OPENSSL_TOOL} ${ARGN}
                  WORKING_DIRECTORY "${TROVANA_TEST_CA_DIR}"
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "openssl ${ARGN} failed (${rc}):\n${out}\n${err}")
  endif()
endfunction()

if(TROVANA_TEST_VARIANT OR (TROVANA_BUILD_TESTS AND NOT TROVANA_FUZZ))
  find_program(TROVANA_OPENSSL_TOOL openssl REQUIRED)
  if(NOT EXISTS "${TROVANA_TEST_CA_DIR}/server.pem")
    file(MAKE_DIRECTORY "${TROVANA_TEST_CA_DIR}")
    file(WRITE "${TROVANA_TEST_CA_DIR}/server.ext"
         "basicConstraints=critical,CA:FALSE\n"
         "keyUsage=critical,digitalSignature,keyEncipherment\n"
         "extendedKeyUsage=serverAuth\n"
         "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1\n")
    _trovana_openssl(req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes
                     -keyout ca.key -out ca.pem -days 3650 -subj "/CN=Trovana Test CA"
                     -addext "basicConstraints=critical,CA:TRUE"
                     -addext "keyUsage=critical,keyCertSign,cRLSign")
    _trovana_openssl(req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes
                     -keyout server.key -out server.csr -subj "/CN=localhost")
    _trovana_openssl(x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial
                     -out server.pem -days 3650 -extfile server.ext)
    message(STATUS "Test CA written to ${TROVANA_TEST_CA_DIR}")
  endif()
endif()
