# Monitoring parsers of what a peer sends: the expiry time of a server's certificate.
find_package(OpenSSL REQUIRED)
vexholm_fuzzer(monitoring_asn1_time ${CMAKE_CURRENT_LIST_DIR}/monitoring_asn1_time.cpp vexholm_monitoring
  OpenSSL::Crypto)
