// Strict decoding of the parameter records of the port, ping, MySQL, registration and sitemap
// checks from their JSON: unknown keys and wrong types are refused (errors of kind invalid
// that name the key), null leaves a field at its zero value. The clear MySQL password has no
// key: it can never come from JSON.
#pragma once

#include <string_view>

#include "base/error.hpp"
#include "checks/mysql.hpp"
#include "checks/ping.hpp"
#include "checks/rdap.hpp"
#include "checks/sitemap.hpp"
#include "checks/tcp.hpp"

namespace kestrane::checks {

base::Result<TCPParams> DecodeTCPParams(std::string_view json_text);
base::Result<PingParams> DecodePingParams(std::string_view json_text);
base::Result<MySQLParams> DecodeMySQLParams(std::string_view json_text);
base::Result<RDAPParams> DecodeRDAPParams(std::string_view json_text);
base::Result<SitemapParams> DecodeSitemapParams(std::string_view json_text);

}  // namespace kestrane::checks
