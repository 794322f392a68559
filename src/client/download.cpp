// Downloading a file that the server announces: every new chunk acknowledged, the
// missing ones asked for again after each listen period, for at most five periods,
// and the file written into the downloads folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <vector>

#include "client/client.h"
#include "client/local_files.h"
#include "protocol/codes.h"
#include "protocol/download_state.h"
#include "protocol/messages.h"

namespace pellar {
namespace {

constexpr int LISTEN_PERIODS = 5;

std::string systemText(int err) { return std::strerror(err); }

// A file opened inside the downloads folder under a temporary name; renamed onto its
// final name only once it is written. Nothing here follows a symbolic link.
class TemporaryFile {
public:
    ~TemporaryFile() {
        if (fd_ >= 0) ::close(fd_);
        if (!tempName_.empty()) ::unlinkat(dirFd_, tempName_.c_str(), 0);
        if (dirFd_ >= 0) ::close(dirFd_);
    }

    Status create(const std::string& directory) {
        dirFd_ = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dirFd_ < 0) return Error("open " + directory + ": " + systemText(errno));
        std::random_device seed;
        std::mt19937_64 rng(seed());
        for (int attempt = 0; attempt < 16; ++attempt) {
            std::string name = ".pellar-" + std::to_string(rng()) + ".part.tmp";
            fd_ = ::openat(dirFd_, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
            if (fd_ >= 0) {
                tempName_ = name;
                return std::nullopt;
            }
            if (errno != EEXIST) break;
        }
        return Error("open " + directory + ": " + systemText(errno));
    }

    // Writes every held chunk in index order, many chunks to a system call.
    Status writeChunks(const DownloadState& state) {
        std::vector<iovec> batch;
        batch.reserve(IOV_BATCH);
        Status error;
        const bool finished = state.forEachChunk([&](ByteView data) {
            if (data.empty()) return true;
            batch.push_back(iovec{const_cast<uint8_t*>(data.data()), data.size()});
            if (batch.size() < IOV_BATCH) return true;
            error = writeBatch(batch);
            batch.clear();
            return !error;
        });
        if (!finished) return error;
        return writeBatch(batch);
    }

    // Closes the file and gives it its final name in the same folder. A symbolic link
    // of that name is replaced, not followed.
    Status keepAs(const std::string& name) {
        if (::close(fd_) != 0) {
            fd_ = -1;
            return Error("close: " + systemText(errno));
        }
        fd_ = -1;
        if (::renameat(dirFd_, tempName_.c_str(), dirFd_, name.c_str()) != 0) {
            return Error("rename " + name + ": " + systemText(errno));
        }
        tempName_.clear();
        return std::nullopt;
    }

private:
    static constexpr size_t IOV_BATCH = 1024;  // IOV_MAX on Linux

    Status writeBatch(std::vector<iovec>& batch) {
        size_t first = 0;
        // Bounded: every pass writes at least one byte or returns.
        while (first < batch.size()) {
            ssize_t n = ::writev(fd_, batch.data() + first, static_cast<int>(batch.size() - first));
            if (n < 0) {
                if (errno == EINTR) continue;
                return Error("write: " + systemText(errno));
            }
            if (n == 0) return Error("write: no progress");
            // Skip what was written; a partial write leaves the rest of one buffer.
            auto left = static_cast<size_t>(n);
            while (first < batch.size() && left >= batch[first].iov_len) left -= batch[first++].iov_len;
            if (left > 0) {
                batch[first].iov_base = static_cast<uint8_t*>(batch[first].iov_base) + left;
                batch[first].iov_len -= left;
            }
        }
        return std::nullopt;
    }

    int dirFd_ = -1;
    int fd_ = -1;
    std::string tempName_;
};

}  // namespace

void Client::startDownload(ByteView startPayload) {
    auto start = parseFileStart(startPayload);
    if (!start) return;
    const std::string& filename = start->filename;
    const std::string shownName = console_.shown(filename);

    // Refusals: what cannot be acknowledged, stored safely or held in memory.
    if (filename.size() > MAX_DOWNLOAD_NAME) {
        console_.write("\rRefusing download: file name longer than 255 bytes.\n> ");
        return;
    }
    if (start->totalChunks > MAX_DOWNLOAD_CHUNKS) {
        console_.write("\rRefusing download of '" + shownName + "': " + std::to_string(start->totalChunks) +
                       " chunks is more than the limit of 1048576.\n> ");
        return;
    }
    if (!usableFileName(filename)) {
        console_.write("\rRefusing download: '" + shownName + "' is not a usable file name.\n> ");
        return;
    }

    // Registered here, before the task starts, so that no early chunk is lost.
    std::shared_ptr<FileDownload> download;
    {
        std::lock_guard lock(downloadMutex_);
        auto it = activeDownloads_.find(filename);
        if (it == activeDownloads_.end() && activeDownloads_.size() >= MAX_DOWNLOADS) {
            download = nullptr;
        } else {
            if (it != activeDownloads_.end()) it->second->superseded.store(true);
            download = std::make_shared<FileDownload>(start->totalChunks, ++downloadsRegistered_);
            activeDownloads_[filename] = download;
        }
    }
    if (!download) {
        console_.write("\rRefusing download of '" + shownName + "': too many downloads at once.\n> ");
        return;
    }

    console_.write("\rIncoming file from server: '" + shownName + "' (" + std::to_string(start->totalChunks) +
                   " chunks). Receiving...\n> ");
    tasks_.start([this, filename, download] { receiveFile(filename, download); });
}

void Client::unregisterDownload(const std::string& filename, const std::shared_ptr<FileDownload>& download) {
    std::lock_guard lock(downloadMutex_);
    auto it = activeDownloads_.find(filename);
    // A later announcement of the same name owns the entry now.
    if (it != activeDownloads_.end() && it->second == download) activeDownloads_.erase(it);
}

void Client::receiveFile(std::string filename, std::shared_ptr<FileDownload> download) {
    struct Unregister {
        Client& c;
        const std::string& name;
        const std::shared_ptr<FileDownload>& d;
        ~Unregister() { c.unregisterDownload(name, d); }
    } unregister{*this, filename, download};

    const std::string shownName = console_.shown(filename);
    const std::string localName = *usableFileName(filename);
    const std::string filePath = downloadsDir_ + "/" + localName;
    ::mkdir(downloadsDir_.c_str(), 0755);  // an existing folder is fine

    const auto stopped = [&] { return quitChan_.isRaised() || download->superseded.load(); };

    DownloadState state(download->TotalChunks);
    TimePoint lastProgressTime = Clock::now();
    std::vector<Bytes> taken;
    taken.reserve(FileDownload::QUEUE_CAPACITY);
    std::vector<Bytes> acks;
    std::vector<ByteView> ackViews;
    for (int period = 1; period <= LISTEN_PERIODS && !state.complete(); ++period) {
        const TimePoint deadline = Clock::now() + timings_.listenPeriod;
        while (Clock::now() < deadline) {
            if (stopped()) return;  // shutting down or replaced: nothing is written
            // Waiting on the queue (at most one poll interval) lets a fast stream
            // through; whatever has queued up is taken and acknowledged together.
            taken.clear();
            download->Chunks.popAllUntil(taken, Clock::now() + timings_.downloadPoll, [] { return false; });
            acks.clear();
            for (const Bytes& chunk : taken) {
                if (chunk.size() < 4) continue;
                if (auto index = state.accept(chunk)) acks.push_back(downloadAckPayload(filename, *index));
            }
            if (!acks.empty()) {
                ackViews.assign(acks.begin(), acks.end());
                sendCommands(CMD_FILE_ACK, ackViews);
            }
            const TimePoint now = Clock::now();
            if (now - lastProgressTime > timings_.progressInterval) {
                console_.write("\rDownloading '" + shownName + "'... " + std::to_string(state.percent()) + "% (" +
                               std::to_string(state.receivedCount()) + "/" + std::to_string(state.totalChunks()) +
                               " chunks)");
                lastProgressTime = now;
            }
            if (state.complete()) break;
        }
        if (state.complete()) break;

        if (stopped()) return;
        const std::vector<uint32_t> missing = state.missing();
        if (missing.empty()) continue;
        console_.write("\rRequesting " + std::to_string(missing.size()) + " missing chunks (attempt " +
                       std::to_string(period) + "/5)...\n> ");
        for (size_t from = 0; from < missing.size(); from += MAX_INDICES_PER_REQUEST) {
            // A replaced download asks for nothing more: the name belongs to the new one.
            if (stopped()) return;
            const size_t count = std::min(MAX_INDICES_PER_REQUEST, missing.size() - from);
            sendCommand(CMD_FILE_REQUEST_CHUNKS,
                        requestChunksPayload(filename, std::span(missing).subspan(from, count)));
            if (quitChan_.waitFor(timings_.requestGap)) return;
        }
    }
    if (stopped()) return;

    console_.write("\n");
    const bool complete = state.complete();
    if (!complete) {
        console_.write("\rDownload for '" + shownName + "' failed. Missing " +
                       std::to_string(state.totalChunks() - state.receivedCount()) + " chunks. File is corrupt.\n> ");
    } else {
        console_.write("\rDownload complete for '" + shownName + "'. Assembling file...\n> ");
    }

    // Written under a temporary name: an existing file is replaced only by a whole one.
    TemporaryFile file;
    if (auto err = file.create(downloadsDir_)) {
        console_.write("\rError creating file: " + console_.shown(err->message()) + "\n> ");
        return;
    }
    if (auto writeError = file.writeChunks(state)) {
        console_.write("\rError writing to file: " + writeError->message() + "\n> ");
        return;
    }
    const std::string keptName = complete ? localName : localName + ".part";
    if (auto err = file.keepAs(keptName)) {
        console_.write("\rError creating file: " + console_.shown(err->message()) + "\n> ");
        return;
    }
    if (complete) {
        console_.write("\rSuccessfully saved file to " + console_.shown(filePath) + " ✅\n> ");
    } else {
        console_.write("\rPartial data saved to " + console_.shown(filePath) + ".part\n> ");
    }
}

}  // namespace pellar
