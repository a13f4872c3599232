#include "base/url_host.hpp"

#include <boost/url/parse.hpp>
#include <gtest/gtest.h>

namespace qm {
namespace {

TEST(PortSuffix, Table) {
    const struct {
        const char* scheme;
        int port;
        const char* want;
    } rows[] = {{"http", 80, ""},       {"https", 443, ""},      {"http", 0, ""},         {"https", 0, ""},
                {"http", 8080, ":8080"}, {"https", 80, ":80"}, {"http", 443, ":443"}, {"https", 8443, ":8443"}};
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.scheme) + " " + std::to_string(r.port));
        EXPECT_EQ(portSuffix(r.scheme, r.port), r.want);
    }
}

TEST(UrlHostV4, AddressesOnly) {
    const struct {
        const char* url;
        const char* want; // "" for none
    } rows[] = {
        {"http://192.168.1.5:8080/x", "192.168.1.5"},
        {"http://[::ffff:10.0.0.7]/", "10.0.0.7"},
        {"http://[fe80::1]/", ""},
        {"http://cam.local/", ""},
        {"http://3232235781/", ""}, // a number is a name to a URL, not an address
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.url);
        const auto u = boost::urls::parse_uri(r.url);
        ASSERT_TRUE(u);
        const auto got = urlHostV4(*u);
        EXPECT_EQ(got ? got->to_string() : "", r.want);
    }
}

} // namespace
} // namespace qm
