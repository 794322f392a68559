/*
 * Exercises BoundedQueue, OneShot, LineReader, WakeFd and TaskGroup, mostly by racing a helper
 * thread against a blocking call. Timing is checked from both sides. A wait that should expire
 * must last at least its timeout. A wait that should be woken must end within PROMPTLY, far below
 * its own much longer timeout, so a missed wakeup shows up as a slow return. Futures from
 * std::async are checked with wait_for(PROMPTLY) before get(), so a stuck call is reported with a
 * message.
 */
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "common/bounded_queue.h"
#include "common/line_reader.h"
#include "common/one_shot.h"
#include "common/task_group.h"
#include "common/time.h"
#include "common/wake_fd.h"

namespace pellar {
namespace {

using namespace std::chrono_literals;

// Upper bound for anything that should happen "at once"; generous for loaded machines.
constexpr auto PROMPTLY = 5s;

// Elapsed time on the test's Clock since start, used for both the lower and the upper timing
// bounds.
Duration since(TimePoint start) { return Clock::now() - start; }

// ---- BoundedQueue ----

TEST(BoundedQueue, HoldsAtMostItsCapacityInOrder) {
    // Capacity 3: the fourth push fails, and after one pop exactly one slot opens again, so 5 fits
    // and 6 does not; pops then return 1, 2, 3, 5 in push order.
    BoundedQueue<int> q(3);
    EXPECT_EQ(q.capacity(), 3u);
    EXPECT_TRUE(q.tryPush(1));
    EXPECT_TRUE(q.tryPush(2));
    EXPECT_TRUE(q.tryPush(3));
    EXPECT_FALSE(q.tryPush(4));
    EXPECT_EQ(q.size(), 3u);

    EXPECT_EQ(q.tryPop(), 1);
    EXPECT_TRUE(q.tryPush(5));
    EXPECT_FALSE(q.tryPush(6));
    EXPECT_EQ(q.tryPop(), 2);
    EXPECT_EQ(q.tryPop(), 3);
    EXPECT_EQ(q.tryPop(), 5);
    EXPECT_EQ(q.tryPop(), std::nullopt);

    EXPECT_TRUE(q.tryPush(7));
    EXPECT_TRUE(q.tryPush(8));
    // clear returns how many items it discarded, here the two pushed just before.
    EXPECT_EQ(q.clear(), 2u);
    EXPECT_EQ(q.size(), 0u);
}

TEST(BoundedQueue, PushForGivesUpAfterItsTimeout) {
    BoundedQueue<int> q(1);
    ASSERT_TRUE(q.tryPush(1));
    auto start = Clock::now();
    // The queue is full and has no consumer, so pushFor must wait out the whole 100ms and then
    // report failure.
    EXPECT_FALSE(q.pushFor(2, 100ms));
    auto waited = since(start);
    EXPECT_GE(waited, 100ms);
    EXPECT_LT(waited, PROMPTLY);
    EXPECT_EQ(q.size(), 1u);
    EXPECT_EQ(q.tryPop(), 1);  // the dropped item never went in
}

TEST(BoundedQueue, PushForTakesRoomMadeWhileWaiting) {
    BoundedQueue<int> q(1);
    ASSERT_TRUE(q.tryPush(1));
    // The consumer frees the single slot after about 30ms; pushFor, given 10s, must notice the
    // room and return well before its timeout.
    std::thread consumer([&] {
        std::this_thread::sleep_for(30ms);
        q.tryPop();
    });
    auto start = Clock::now();
    EXPECT_TRUE(q.pushFor(2, 10s));
    EXPECT_LT(since(start), PROMPTLY);
    consumer.join();
    EXPECT_EQ(q.tryPop(), 2);
}

TEST(BoundedQueue, PopForWaitsForAnItemOrTheTimeout) {
    BoundedQueue<std::string> q(4);
    auto start = Clock::now();
    // The queue is empty and has no producer, so popFor returns nullopt only after the full 50ms.
    EXPECT_EQ(q.popFor(50ms), std::nullopt);
    EXPECT_GE(since(start), 50ms);

    std::thread producer([&] {
        std::this_thread::sleep_for(30ms);
        q.tryPush(std::string("late"));
    });
    start = Clock::now();
    EXPECT_EQ(q.popFor(10s), "late");
    EXPECT_LT(since(start), PROMPTLY);
    producer.join();
}

TEST(BoundedQueue, PopUntilReturnsOnStopAfterWakeWaiters) {
    BoundedQueue<int> q(4);
    std::atomic<bool> stop{false};
    auto waiter = std::async(std::launch::async, [&] {
        auto start = Clock::now();
        // The deadline is 30s away, so returning within PROMPTLY with no item shows that the stop
        // predicate ended the wait.
        auto item = q.popUntil(Clock::now() + 30s, [&] { return stop.load(); });
        return std::make_pair(item, since(start));
    });
    std::this_thread::sleep_for(50ms);
    stop = true;
    // The flag is set before wakeWaiters so that the woken waiter already sees stop as true when
    // it checks the predicate again.
    q.wakeWaiters();
    ASSERT_EQ(waiter.wait_for(PROMPTLY), std::future_status::ready) << "popUntil ignored the stop";
    auto [item, waited] = waiter.get();
    EXPECT_EQ(item, std::nullopt);
    EXPECT_LT(waited, PROMPTLY);
}

TEST(BoundedQueue, ManyProducersAndOneConsumerLoseNothing) {
    // Capacity 8 is far below the 2000 items in flight, so producers block in pushFor again and
    // again. Each value p * EACH + i is unique, so seen catches duplicates and got catches losses.
    BoundedQueue<int> q(8);
    constexpr int PRODUCERS = 4;
    constexpr int EACH = 500;
    std::vector<std::thread> producers;
    for (int p = 0; p < PRODUCERS; ++p) {
        producers.emplace_back([&q, p] {
            // An ASSERT inside a thread ends only that lambda, not the test; a failed push then
            // shows up as got falling short.
            for (int i = 0; i < EACH; ++i) ASSERT_TRUE(q.pushFor(p * EACH + i, 10s));
        });
    }
    std::vector<bool> seen(PRODUCERS * EACH, false);
    int got = 0;
    auto deadline = Clock::now() + 30s;
    // The 30s deadline stops the loop if an item is lost, and popFor's 100ms timeout lets the loop
    // recheck that deadline.
    while (got < PRODUCERS * EACH && Clock::now() < deadline) {
        auto v = q.popFor(100ms);
        if (!v) continue;
        ASSERT_FALSE(seen[*v]) << *v << " delivered twice";
        seen[*v] = true;
        ++got;
        EXPECT_LE(q.size(), q.capacity());
    }
    for (auto& t : producers) t.join();
    EXPECT_EQ(got, PRODUCERS * EACH);
}

// Batches: what does not fit is left with the caller untouched; popAll takes
// everything queued, in order, and makes room for a waiting pusher.
TEST(BoundedQueue, PushSomeAndPopAllMoveWholeBatches) {
    BoundedQueue<std::string> q(3);
    std::vector<std::string> batch{"a", "b", "c", "d", "e"};
    // Only three of the five fit; tryPushSome returns the count it moved, and the unmoved d and e
    // stay intact in the caller's vector.
    EXPECT_EQ(q.tryPushSome(std::span(batch)), 3u);
    EXPECT_EQ(batch[3], "d");
    EXPECT_EQ(batch[4], "e");
    // The queue is full, so nothing moves and batch[3] is left as it was.
    EXPECT_EQ(q.tryPushSome(std::span(batch).subspan(3)), 0u);
    EXPECT_EQ(batch[3], "d");

    // The pusher takes a copy of batch[3] and blocks until popAllUntil empties the queue.
    auto pusher = std::async(std::launch::async, [&] { return q.pushFor(std::string(batch[3]), 10s); });
    std::vector<std::string> out{"kept"};
    // popAllUntil appends after the existing contents and returns only the number it added, which
    // is why "kept" stays first.
    EXPECT_EQ(q.popAllUntil(out, Clock::now() + PROMPTLY, [] { return false; }), 3u);
    EXPECT_EQ(out, (std::vector<std::string>{"kept", "a", "b", "c"}));
    ASSERT_EQ(pusher.wait_for(PROMPTLY), std::future_status::ready) << "popAll left the pusher waiting";
    EXPECT_TRUE(pusher.get());
    out.clear();
    // The second call picks up d, which the pusher could place only after the first call made
    // room.
    EXPECT_EQ(q.popAllUntil(out, Clock::now() + PROMPTLY, [] { return false; }), 1u);
    EXPECT_EQ(out, (std::vector<std::string>{"d"}));
}

TEST(BoundedQueue, PopAllWaitsForTheFirstItemOrTheDeadline) {
    BoundedQueue<int> q(4);
    std::vector<int> out;
    auto start = Clock::now();
    // With nothing queued, popAllUntil waits until its deadline, then returns 0 and leaves out
    // untouched.
    EXPECT_EQ(q.popAllUntil(out, start + 50ms, [] { return false; }), 0u);
    EXPECT_GE(since(start), 50ms);
    EXPECT_TRUE(out.empty());

    auto taker = std::async(std::launch::async, [&] {
        std::vector<int> got;
        q.popAllUntil(got, Clock::now() + 10s, [] { return false; });
        return got;
    });
    std::this_thread::sleep_for(30ms);
    std::vector<int> two{1, 2};
    EXPECT_EQ(q.tryPushSome(std::span(two)), 2u);
    ASSERT_EQ(taker.wait_for(PROMPTLY), std::future_status::ready) << "popAll slept through a push";
    // The taker may wake between the two items only if they were pushed one by one.
    EXPECT_EQ(taker.get(), (std::vector<int>{1, 2}));
}

// ---- OneShot ----

TEST(OneShot, ExactlyOneOfManyRaisersWins) {
    // Twenty rounds give the race several chances to let two raisers win.
    for (int round = 0; round < 20; ++round) {
        OneShot shot;
        constexpr int THREADS = 8;
        // The latch releases all eight threads together so that their raise calls collide as
        // closely as possible.
        std::latch go(THREADS);
        std::atomic<int> winners{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < THREADS; ++t) {
            threads.emplace_back([&] {
                go.arrive_and_wait();
                if (shot.raise()) ++winners;
            });
        }
        for (auto& t : threads) t.join();
        EXPECT_EQ(winners.load(), 1);
        EXPECT_TRUE(shot.isRaised());
        // Any raise after the first returns false.
        EXPECT_FALSE(shot.raise());
    }
}

TEST(OneShot, WaitersSeeTheRaiseOrTheirDeadline) {
    OneShot shot;
    EXPECT_FALSE(shot.isRaised());
    auto start = Clock::now();
    // The shot is not raised, so waitFor reports false only after its full 50ms.
    EXPECT_FALSE(shot.waitFor(50ms));
    EXPECT_GE(since(start), 50ms);

    // One timed waiter and one untimed waiter must both be released by the single raise below.
    auto waiter = std::async(std::launch::async, [&] { return shot.waitFor(30s); });
    auto blocked = std::async(std::launch::async, [&] { shot.wait(); });
    std::this_thread::sleep_for(30ms);
    EXPECT_TRUE(shot.raise());
    ASSERT_EQ(waiter.wait_for(PROMPTLY), std::future_status::ready);
    EXPECT_TRUE(waiter.get());
    ASSERT_EQ(blocked.wait_for(PROMPTLY), std::future_status::ready);
    // Once raised it stays raised: a later wait returns at once.
    EXPECT_TRUE(shot.waitUntil(Clock::now()));
}

// ---- LineReader ----

class Pipe {
public:
    // If the pipe cannot be created, both ends become -1, which ok() reports and which the
    // destructor and closeWriter skip.
    Pipe() {
        if (::pipe(fds_) != 0) fds_[0] = fds_[1] = -1;
    }
    ~Pipe() {
        closeWriter();
        if (fds_[0] >= 0) ::close(fds_[0]);
    }
    bool ok() const { return fds_[0] >= 0; }
    int reader() const { return fds_[0]; }
    // Loops because a pipe write may accept only part of the text; it stops quietly on an error or
    // a zero return.
    void write(const std::string& text) {
        size_t done = 0;
        while (done < text.size()) {
            ssize_t n = ::write(fds_[1], text.data() + done, text.size() - done);
            if (n <= 0) return;
            done += static_cast<size_t>(n);
        }
    }
    // Setting the end to -1 makes any later call, including the one from the destructor, do
    // nothing.
    void closeWriter() {
        if (fds_[1] >= 0) ::close(fds_[1]);
        fds_[1] = -1;
    }

private:
    int fds_[2];
};

TEST(LineReader, ReadsLongLinesAndALastLineWithoutLineFeed) {
    Pipe pipe;
    ASSERT_TRUE(pipe.ok());
    std::string longLine;
    // The 10000 characters exceed the 4096-byte read buffer that exact refers to, so the reader
    // must join several reads into one line.
    for (int i = 0; i < 10000; ++i) longLine += static_cast<char>('a' + i % 26);
    const std::string exact(4096, 'x');  // exactly one read buffer's worth

    // The writer runs alongside: the long line does not fit in the pipe at once.
    std::thread writer([&] {
        // The writer closes its end only after all the text, so End can come only after the
        // unterminated last piece has been returned as a line.
        pipe.write("first\n\n" + longLine + "\n" + exact + "\n" + "\xE3\x80\x80 trailing");
        pipe.closeWriter();
    });

    WakeFd stop;
    LineReader reader(pipe.reader(), stop);
    std::vector<std::string> lines;
    std::string line;
    LineReader::Outcome outcome;
    // The bound of 10 stops the loop if the reader keeps returning lines; outcome keeps the first
    // result that is not Line, which should be End after five lines.
    for (int i = 0; i < 10 && (outcome = reader.readLine(line)) == LineReader::Outcome::Line; ++i) {
        lines.push_back(line);
    }
    writer.join();
    EXPECT_EQ(outcome, LineReader::Outcome::End);
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], "first");
    EXPECT_EQ(lines[1], "");
    EXPECT_EQ(lines[2], longLine);
    EXPECT_EQ(lines[3], exact);
    EXPECT_EQ(lines[4], "\xE3\x80\x80 trailing");
    // The end stays the end.
    EXPECT_EQ(reader.readLine(line), LineReader::Outcome::End);
    EXPECT_EQ(reader.readLine(line), LineReader::Outcome::End);
}

TEST(LineReader, EmptyInputEndsAtOnce) {
    Pipe pipe;
    ASSERT_TRUE(pipe.ok());
    pipe.closeWriter();
    WakeFd stop;
    LineReader reader(pipe.reader(), stop);
    std::string line;
    EXPECT_EQ(reader.readLine(line), LineReader::Outcome::End);
}

TEST(LineReader, SignalledWakeFdStopsABlockedRead) {
    Pipe pipe;
    ASSERT_TRUE(pipe.ok());
    pipe.write("partial");  // no line end: the reader must keep waiting for more
    WakeFd stop;
    EXPECT_FALSE(stop.isSignalled());
    LineReader reader(pipe.reader(), stop);
    auto result = std::async(std::launch::async, [&] {
        std::string line;
        return reader.readLine(line);
    });
    // No return is expected within 50ms, because the pipe holds only text without a line end and
    // stop is not yet signalled.
    EXPECT_EQ(result.wait_for(50ms), std::future_status::timeout) << "returned without a line or a stop";
    stop.signal();
    EXPECT_TRUE(stop.isSignalled());
    // If the stop has no effect, closing the writer ends the read so that result.wait() returns
    // and the test fails instead of hanging.
    if (result.wait_for(PROMPTLY) != std::future_status::ready) {
        pipe.closeWriter();  // unblock the reader so that the test can end
        result.wait();
        FAIL() << "the wake descriptor did not stop the read";
    }
    EXPECT_EQ(result.get(), LineReader::Outcome::Stopped);
}

TEST(LineReader, AlreadySignalledStopsBeforeWaiting) {
    Pipe pipe;
    ASSERT_TRUE(pipe.ok());
    WakeFd stop;
    // Signalling twice checks that a repeated signal does no harm; readLine must then return
    // Stopped without waiting on the empty pipe, which is still open.
    stop.signal();
    stop.signal();
    EXPECT_TRUE(stop.isSignalled());
    LineReader reader(pipe.reader(), stop);
    std::string line;
    EXPECT_EQ(reader.readLine(line), LineReader::Outcome::Stopped);
    EXPECT_EQ(reader.readLine(line), LineReader::Outcome::Stopped);  // stays signalled
}

// ---- TaskGroup ----

TEST(TaskGroup, JoinAllWaitsForEveryTask) {
    TaskGroup group;
    OneShot release;
    std::atomic<int> finished{0};
    constexpr int TASKS = 5;
    for (int i = 0; i < TASKS; ++i) {
        // Each task blocks on release, so all five are still running when running() is checked.
        group.start([&] {
            release.waitFor(30s);
            ++finished;
        });
    }
    EXPECT_EQ(group.running(), static_cast<size_t>(TASKS));
    release.raise();
    // raise must come before joinAll, or joinAll would wait until each task's 30s waitFor expired.
    group.joinAll();
    EXPECT_EQ(finished.load(), TASKS);
    EXPECT_EQ(group.running(), 0u);
}

TEST(TaskGroup, JoinAllIncludesTasksStartedWhileItWaits) {
    TaskGroup group;
    std::atomic<bool> innerDone{false};
    group.start([&] {
        std::this_thread::sleep_for(30ms);
        // This start runs on a task thread about 30ms into joinAll's wait, so the group is used
        // from two threads at once.
        group.start([&] {
            std::this_thread::sleep_for(30ms);
            innerDone = true;
        });
    });
    group.joinAll();
    EXPECT_TRUE(innerDone.load());
}

TEST(TaskGroup, FinishedTasksAreReapedAndDestructionJoins) {
    std::atomic<int> finished{0};
    {
        TaskGroup group;
        for (int i = 0; i < 50; ++i) group.start([&] { ++finished; });
        auto deadline = Clock::now() + PROMPTLY;
        while (group.running() > 0 && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
        EXPECT_EQ(group.running(), 0u);
        // This task is still sleeping when the block ends, so the count reaches 51 only if the
        // destructor joins it.
        group.start([&] {
            std::this_thread::sleep_for(30ms);
            ++finished;
        });
    }
    EXPECT_EQ(finished.load(), 51);
}

}  // namespace
}  // namespace pellar
