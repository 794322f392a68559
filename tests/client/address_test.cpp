// Server addresses: host and port split as a dialer splits them.
#include <gtest/gtest.h>

#include "client_fixture.h"
#include "net/udp_socket.h"

namespace pellar::testing {
namespace {

// A case expects failure only when error is non-empty; an empty host on its own, as with ":8080",
// is a success.
struct AddressCase {
    std::string address;
    std::string host;  // empty with `error` set: must fail
    std::string port;
    std::string error;
};

TEST(ServerAddress, SplitsHostAndPort) {
    const std::vector<AddressCase> cases = {
        {"127.0.0.1:8080", "127.0.0.1", "8080", ""},
        {"localhost:9", "localhost", "9", ""},
        {"[::1]:8080", "::1", "8080", ""},
        {"[fe80::1%eth0]:1", "fe80::1%eth0", "1", ""},
        {":8080", "", "8080", ""},
        {"example", "", "", "address example: missing port in address"},
        {"host:", "", "", "address host:: missing port in address"},
        {"::1:8080", "", "", "address ::1:8080: too many colons in address"},
        {"[::1:8080", "", "", "address [::1:8080: missing ']' in address"},
    };
    // SCOPED_TRACE tags each failure with the address being tried, since all the cases share one
    // test.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        auto got = splitHostPort(c.address);
        if (!c.error.empty()) {
            ASSERT_FALSE(got.ok());
            // Failures are compared by the whole message, which begins with the address as given.
            EXPECT_EQ(got.error().message(), c.error);
            continue;
        }
        ASSERT_TRUE(got.ok()) << got.error().message();
        EXPECT_EQ(got.value().host, c.host);
        EXPECT_EQ(got.value().port, c.port);
    }
}

using HostNameTest = ClientFixture;

TEST_F(HostNameTest, HostNameIsResolvedAndShownAsGiven) {
    // Takes the port after the last colon of the peer's address, then dials it under the name
    // localhost.
    const std::string port = peer.address().substr(peer.address().rfind(':') + 1);
    ClientConfig config;
    config.serverAddr = "localhost:" + port;
    config.username = "alice";
    config.inputFd = input.fd();
    config.outputFd = output.fd();
    config.timings = quietTimings();
    client = std::make_unique<Client>(config);
    connect();
    // The greeting must show the host name as typed, not the address it resolved to.
    EXPECT_TRUE(output.waitFor("Successfully connected to localhost:" + port + " as 'alice'.\n"));
}

}  // namespace
}  // namespace pellar::testing
