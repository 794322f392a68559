// Files and the store between the real programs: persistence across a restart, a large
// round trip, a lossy network, and names and sizes the server must refuse.
#include <gtest/gtest.h>

#include <iostream>
#include <memory>
#include <regex>

#include "e2e_support.h"
#include "server/tools/loss_proxy.h"

namespace pellar::e2e {
namespace {

constexpr size_t KIB = 1024;
constexpr size_t MIB = 1024 * KIB;

std::string uploadDone(const std::string& name) { return "\rUpload complete for '" + name + "' ✅\n> "; }
std::string downloadDone(const std::string& name) {
    return "\rSuccessfully saved file to downloads/" + name + " ✅\n> ";
}

long long millisSince(TimePoint start) {
    return std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
}

TEST(Restart, StoreAndFilesSurviveARestartOnTheSameDataFolder) {
    TempDir dir;
    const fs::path data = dir.path() / "data";
    const std::string note = "kept across restarts\n";
    writeFile(dir.path() / "keeper" / "note.txt", note);
    {
        ServerProcess first(data);
        ASSERT_FALSE(first.address().empty()) << first.log().text();
        ClientProcess keeper(first.address(), "keeper", dir.path() / "keeper");
        ASSERT_TRUE(keeper.connected());
        EXPECT_EQ(keeper.reply("/store colour deep blue"), "[store] saved colour");
        EXPECT_EQ(keeper.reply("/store Apple red"), "[store] saved Apple");
        EXPECT_EQ(keeper.reply("/store colour sea green"), "[store] saved colour");
        EXPECT_TRUE(keeper.sendAndWait("/send note.txt", uploadDone("note.txt")));
        EXPECT_EQ(keeper.quit(), 0);
        EXPECT_EQ(first.stop(), 0) << first.log().text();
    }
    ServerProcess second(data);
    ASSERT_FALSE(second.address().empty()) << second.log().text();
    ClientProcess finder(second.address(), "finder", dir.path() / "finder");
    ASSERT_TRUE(finder.connected());
    EXPECT_EQ(finder.reply("/retrieve colour"), "[store] colour = sea green");
    EXPECT_EQ(finder.reply("/retrieve Apple"), "[store] Apple = red");
    auto keys = finder.reply("/list");
    ASSERT_TRUE(keys);
    EXPECT_TRUE(wildcardMatch(*keys, "[store] 2 keys: *")) << *keys;
    auto files = finder.reply("/listfiles");
    ASSERT_TRUE(files);
    EXPECT_NE(files->find("note.txt"), std::string::npos) << *files;
    EXPECT_TRUE(finder.sendAndWait("/get note.txt", downloadDone("note.txt")));
    EXPECT_TRUE(holdsBytes(dir.path() / "finder" / "downloads" / "note.txt", note));
    EXPECT_EQ(finder.quit(), 0);
}

TEST(FileTransfer, FiveMebibytesGoUpAndComeBackIdentical) {
    TempDir dir;
    const fs::path data = dir.path() / "data";
    ServerProcess server(data);
    ASSERT_FALSE(server.address().empty()) << server.log().text();
    const std::string content = randomBytes(5 * MIB, 5);
    writeFile(dir.path() / "up" / "big.bin", content);
    ClientProcess uploader(server.address(), "uploader", dir.path() / "up");
    ClientProcess downloader(server.address(), "downloader", dir.path() / "down");
    ASSERT_TRUE(uploader.connected());
    ASSERT_TRUE(downloader.connected());

    TimePoint start = Clock::now();
    ASSERT_TRUE(uploader.sendAndWait("/send big.bin", uploadDone("big.bin"), seconds(40))) << uploader.out().text();
    const long long uploadMs = millisSince(start);
    EXPECT_TRUE(std::regex_search(uploader.out().text(),
                                  std::regex("\rUploading 'big\\.bin' \\(5120 chunks\\) with ID: up-[0-9a-f]{16}\n> ")))
        << uploader.out().text();
    EXPECT_TRUE(holdsBytes(data / "files" / "big.bin", content));
    EXPECT_EQ(namesIn(data / "incoming"), std::vector<std::string>{});

    start = Clock::now();
    ASSERT_TRUE(downloader.sendAndWait("/get big.bin", downloadDone("big.bin"), seconds(40)))
        << downloader.out().text();
    const long long downloadMs = millisSince(start);
    EXPECT_TRUE(downloader.out().waitFor("\rIncoming file from server: 'big.bin' (5120 chunks). Receiving...\n> "));
    EXPECT_TRUE(holdsBytes(dir.path() / "down" / "downloads" / "big.bin", content));
    EXPECT_EQ(namesIn(dir.path() / "down" / "downloads"), std::vector<std::string>{"big.bin"});
    std::cout << "5 MiB upload " << uploadMs << " ms, download " << downloadMs << " ms\n";

    // The uploader removes it; the folder is empty again.
    EXPECT_EQ(uploader.reply("/delete big.bin"), "[files] deleted big.bin");
    EXPECT_EQ(downloader.reply("/listfiles"), "[files] no files stored");
    EXPECT_FALSE(fs::exists(data / "files" / "big.bin"));

    EXPECT_EQ(uploader.quit(), 0);
    EXPECT_EQ(downloader.quit(), 0);
}

// Through a relay that drops, duplicates and reorders both ways. A request the relay
// happens to drop gets no answer from a client, so connecting and starting a transfer
// are tried again a few times; the transfers themselves must recover on their own.
class LossyNetwork : public ::testing::Test {
protected:
    void SetUp() override {
        // The served file is put straight into the data folder; the upload goes
        // through the relay.
        served_ = randomBytes(5 * MIB, 55);
        writeFile(data_ / "files" / "served.bin", served_);
        server_ = std::make_unique<ServerProcess>(data_);
        ASSERT_FALSE(server_->address().empty()) << server_->log().text();
        server::LossSettings settings;
        settings.drop = 0.05;
        settings.duplicate = 0.05;
        settings.reorder = 0.05;
        settings.seed = 2024;
        settings.lifetime = seconds(100);
        auto proxy = server::LossProxy::start("127.0.0.1:0", server_->address(), settings);
        ASSERT_TRUE(proxy.ok());
        proxy_ = std::move(proxy.value());
    }

    // An encrypted client through the relay. When the handshake is lost the client
    // gives up, and when the key exchange is lost it goes on in the clear; either way
    // it is ended and a new one tried.
    std::unique_ptr<ClientProcess> connectThroughRelay(const std::string& name) {
        for (int attempt = 0; attempt < 4; ++attempt) {
            auto c = std::make_unique<ClientProcess>(proxy_->address(), name, dir_.path() / name);
            if (c->connected(/*nameTaken=*/false, seconds(7))) return c;
        }
        return nullptr;
    }

    // Sends `line` until the client shows `started` (the relay may drop the request or
    // its answer), then waits for `done`.
    static ::testing::AssertionResult transfer(ClientProcess& c, const std::string& line, const std::string& started,
                                               const std::string& done, Duration retryAfter, Duration limit) {
        for (int attempt = 0; attempt < 3; ++attempt) {
            const size_t before = c.out().count(started);
            c.send(line);
            if (!c.out().waitFor(started, retryAfter, before + 1)) continue;
            if (c.out().waitFor(done, limit)) return ::testing::AssertionSuccess();
            return ::testing::AssertionFailure() << "started but did not finish:\n" << c.out().text();
        }
        return ::testing::AssertionFailure() << "never started:\n" << c.out().text();
    }

    TempDir dir_;
    fs::path data_ = dir_.path() / "data";
    std::string served_;
    std::unique_ptr<ServerProcess> server_;
    std::unique_ptr<server::LossProxy> proxy_;
};

TEST_F(LossyNetwork, UploadAndDownloadArriveIdentical) {
    const std::string content = randomBytes(256 * KIB, 256);
    writeFile(dir_.path() / "walker" / "lossy.bin", content);
    auto walker = connectThroughRelay("walker");
    ASSERT_TRUE(walker);

    TimePoint start = Clock::now();
    // A lost start request shows after the client's 5 s wait for the transfer identity.
    EXPECT_TRUE(transfer(*walker, "/send lossy.bin", "\rUploading 'lossy.bin' (256 chunks) with ID: up-",
                         uploadDone("lossy.bin"), seconds(6), seconds(60)));
    const long long uploadMs = millisSince(start);
    EXPECT_TRUE(holdsBytes(data_ / "files" / "lossy.bin", content));

    start = Clock::now();
    // The announcement goes again with chunk 0 until acknowledged; a lost request
    // shows as silence.
    EXPECT_TRUE(transfer(*walker, "/get served.bin", "\rIncoming file from server: 'served.bin' (5120 chunks)",
                         downloadDone("served.bin"), seconds(4), seconds(60)));
    const long long downloadMs = millisSince(start);
    EXPECT_TRUE(holdsBytes(dir_.path() / "walker" / "downloads" / "served.bin", served_));

    const auto counts = proxy_->counts();
    EXPECT_GT(counts.dropped, 50u);
    EXPECT_GT(counts.duplicated, 50u);
    EXPECT_GT(counts.reordered, 50u);
    std::cout << "lossy 256 KiB upload " << uploadMs << " ms, 5 MiB download " << downloadMs << " ms; relay dropped "
              << counts.dropped << ", duplicated " << counts.duplicated << ", reordered " << counts.reordered << " of "
              << counts.forwarded << "\n";
    EXPECT_EQ(walker->quit(), 0);
}

TEST(HostileNames, PathsAreRefusedAndNothingOutsideTheFilesFolderIsTouched) {
    TempDir dir;
    const fs::path data = dir.path() / "data";
    ServerProcess server(data);
    ASSERT_FALSE(server.address().empty()) << server.log().text();
    // Files a path could reach from the files folder: beside it and above the data folder.
    writeFile(data / "x", "inside data\n");
    writeFile(dir.path() / "x", "outside data\n");
    writeFile(dir.path() / "mallory" / "notes.txt", "plain notes\n");
    ClientProcess mallory(server.address(), "mallory", dir.path() / "mallory");
    ASSERT_TRUE(mallory.connected());
    ASSERT_TRUE(mallory.sendAndWait("/send notes.txt", uploadDone("notes.txt")));

    const char* lines[] = {
        "/get ../etc/passwd",        "/get /etc/passwd", "/get ../x",       "/get ..",    "/get .",
        "/get notes.txt/",           "/delete ../x",     "/delete ../../x", "/delete ..", "/delete /tmp",
        "/delete files/../notes.txt"};
    for (const char* line : lines) {
        auto reply = mallory.reply(line);
        ASSERT_TRUE(reply) << line;
        const std::string verb = std::string(line).substr(1, std::string(line).find(' ') - 1);
        EXPECT_TRUE(wildcardMatch(*reply, "[error] cannot " + verb + " that file: *")) << line << " -> " << *reply;
    }
    EXPECT_TRUE(holdsBytes(data / "x", "inside data\n"));
    EXPECT_TRUE(holdsBytes(dir.path() / "x", "outside data\n"));
    EXPECT_TRUE(holdsBytes(data / "files" / "notes.txt", "plain notes\n"));
    EXPECT_EQ(namesIn(data / "files"), std::vector<std::string>{"notes.txt"});
    EXPECT_EQ(namesIn(dir.path() / "mallory"), std::vector<std::string>{"notes.txt"}) << "something was downloaded";
    EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"data", "mallory", "x"}));
    EXPECT_EQ(mallory.out().count("Incoming file"), 0u);
    EXPECT_EQ(mallory.quit(), 0);
}

TEST(HostileNames, AnUploadOverTheLimitIsRefusedAtItsStart) {
    TempDir dir;
    const fs::path data = dir.path() / "data";
    ServerProcess server(data, {"-max-upload-bytes", "100K"});
    ASSERT_FALSE(server.address().empty()) << server.log().text();
    const std::string exact = randomBytes(100 * KIB, 1);
    writeFile(dir.path() / "c" / "exact.bin", exact);
    writeFile(dir.path() / "c" / "over.bin", randomBytes(100 * KIB + 1, 2));
    ClientProcess client(server.address(), "sender", dir.path() / "c");
    ASSERT_TRUE(client.connected());

    // At the limit: taken.
    ASSERT_TRUE(client.sendAndWait("/send exact.bin", uploadDone("exact.bin")));
    EXPECT_TRUE(holdsBytes(data / "files" / "exact.bin", exact));

    // One byte over: the client shows the refusal where the transfer identity goes.
    ASSERT_TRUE(
        client.sendAndWait("/send over.bin", "\rUploading 'over.bin' (101 chunks) with ID: [error] upload refused: "))
        << client.out().text();
    // The chunks the client sends anyway under that "identity" store nothing. They
    // left before the listing request, so the server has seen them when it answers.
    // (The upload's own progress lines may come between, so the reply is looked for.)
    EXPECT_TRUE(client.sendAndWait("/listfiles", "\r[files] 1 file:\n  exact.bin  102400 bytes\n> "))
        << client.out().text();
    EXPECT_EQ(namesIn(data / "files"), std::vector<std::string>{"exact.bin"});
    EXPECT_EQ(namesIn(data / "incoming"), std::vector<std::string>{});
    EXPECT_EQ(client.out().count(uploadDone("over.bin")), 0u);
    // Leaving while the client still tries to send is a normal end.
    EXPECT_EQ(client.quit(), 0);
    EXPECT_EQ(server.log().count("upload done"), 1u) << server.log().text();
}

}  // namespace
}  // namespace pellar::e2e
