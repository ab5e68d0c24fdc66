// The traffic reader against a scripted local API on loopback.
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "helper/app.h"
#include "helper/tunnel/meters.h"
#include "tests/helper/journal_support.h"
#include "tests/support/loopback_server.h"
#include "tests/support/paths.h"

namespace velor {
namespace {

// One HTTP chunk is the size in hex, CRLF, the data, CRLF. The 18 bytes of {"up":1,"down":1} with
// its newline go out under the size "12". An empty string would produce the closing chunk, which
// the tests write by hand as "0\r\n\r\n".
std::string chunk(const std::string& s) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", s.size());
    return size + s + "\r\n";
}

const std::string kStreamHead = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";

// A scripted API and a running app for each test. The server reads the request header, records it
// under mu and hands the socket to the test's own function, which plays the engine's side of the
// stream.
class Traffic : public testing::Test {
protected:
    Traffic() {
        app.log = Journal::open(dir / "logs", "helper");
        app.engineSecret = "secret";
        app.running = true;
    }
    void startApi(std::function<void(int fd)> after) {
        // The function is captured by copy, because the server goes on calling it after startApi
        // has returned.
        api = std::make_unique<test::LoopbackServer>([this, after](int fd) {
            std::string req;
            if (!test::recvHttpHeader(fd, req)) return;
            {
                std::lock_guard lk(mu);
                requests.push_back(req);
            }
            after(fd);
        });
        Config c;
        // trafficLoop finds the API through this setting; readTraffic is given the port directly.
        c.TrafficPort = api->port();
        app.setConfiguration(c);
    }
    std::vector<std::string> lines() {
        std::vector<std::string> out;
        // Drops what stands before the first space, so that a line can be compared whole. A line
        // without a space is kept as it is, since npos + 1 wraps to 0.
        for (const auto& l : test::journalLines(dir / "logs", "helper")) out.push_back(l.substr(l.find(' ') + 1));
        return out;
    }

    test::TempDir dir;
    UserApp app;
    std::mutex mu;
    std::vector<std::string> requests;
    // Declared last and so destroyed first, before the mutex, the request list and the app that
    // its handlers may use.
    std::unique_ptr<test::LoopbackServer> api;
};

// Samples are bytes per second and the app holds bits: 125000 down becomes 1,000,000 and the last
// sample's 3 up becomes 24. Text that is not JSON and a sample with a string for a number are
// passed over without ending the stream, and a line split across two chunks is put together again.
TEST_F(Traffic, SamplesSetTheRatesAndRaiseThePeak) {
    startApi([](int fd) {
        std::string line = "{\"up\":10,\"down\":125000}\n";
        test::sendBytes(fd, kStreamHead + chunk("not json\n") + chunk(line.substr(0, 7)) + chunk(line.substr(7)) +
                              chunk("{\"up\":\"x\",\"down\":1}\n") + chunk("{\"up\":3,\"down\":0}\n") + "0\r\n\r\n");
    });
    // A peak that is already set is raised by the larger sample and not lowered by the final 0.
    app.peakBps = 500;
    Status st = readTraffic(app, api->port(), "secret", {});
    ASSERT_TRUE(st) << st.error().message;
    EXPECT_EQ(app.upBps.load(), 24);
    EXPECT_EQ(app.downBps.load(), 0);
    EXPECT_EQ(app.peakBps.load(), 1'000'000);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].rfind("GET /traffic HTTP/1.1\r\n", 0), 0u);
    EXPECT_NE(requests[0].find("\r\nAuthorization: Bearer secret\r\n"), std::string::npos);
    // No Connection header: the stream ends when the engine ends it.
    EXPECT_EQ(requests[0], "GET /traffic HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(api->port()) +
                               "\r\nAuthorization: Bearer secret\r\nUser-Agent: velor\r\n\r\n");
}

// Without a length or chunking the end of the connection ends the body, and the last sample
// stands: 5 and 7 bytes become 40 and 56 bits.
TEST_F(Traffic, ACloseDelimitedStreamIsReadToo) {
    startApi([](int fd) {
        test::sendBytes(fd, "HTTP/1.0 200 OK\r\n\r\n{\"up\":1,\"down\":2}\n{\"up\":5,\"down\":7}\n");
    });
    ASSERT_TRUE(readTraffic(app, api->port(), "secret", {}));
    EXPECT_EQ(app.upBps.load(), 40);
    EXPECT_EQ(app.downBps.load(), 56);
    EXPECT_EQ(app.peakBps.load(), 56);
}

// A stream that ends before any sample is an error even after a 200, whereas the tests above end
// after samples and succeed.
TEST_F(Traffic, RefusalsAreErrors) {
    struct Case {
        std::string reply;
        std::string want;
    } cases[] = {
        {"HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n", "ядро отказало в потоке трафика: код 401"},
        {kStreamHead + "0\r\n\r\n", "ядро закрыло поток трафика"},
    };
    for (const auto& c : cases) {
        // A copy: the handler's send may not have returned when the reader is done.
        startApi([reply = c.reply](int fd) { test::sendBytes(fd, reply); });
        Status st = readTraffic(app, api->port(), "secret", {});
        ASSERT_FALSE(st) << c.reply;
        EXPECT_EQ(st.error().message, c.want);
    }
}

// The averages take in both samples: down (8000 + 24000) / 2 = 16000, up (800 + 2400) / 2 = 1600.
// The line still shows the peak of 8000, so it is written before the second sample raises the peak
// to 24000.
TEST_F(Traffic, MinuteAverages) {
    ManualClock clock;
    ScopedClock use(clock);
    // Holds back the second sample until the first has been read and the clock has moved past the
    // minute; otherwise both would fall into the same minute.
    std::atomic<int> step{0};
    startApi([&](int fd) {
        test::sendBytes(fd, kStreamHead + chunk("{\"up\":100,\"down\":1000}\n"));
        while (step.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        test::sendBytes(fd, chunk("{\"up\":300,\"down\":3000}\n") + "0\r\n\r\n");
    });
    std::thread reader([&] { EXPECT_TRUE(readTraffic(app, api->port(), "secret", {})); });
    while (app.downBps.load() != 8000) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    clock.advance(std::chrono::seconds(61));
    step = 1;
    reader.join();
    auto l = lines();
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0], "info трафик_за_минуту приём_бит_с=16000 отдача_бит_с=1600 пик_бит_с=8000");
    EXPECT_EQ(app.peakBps.load(), 24000);
}

// The reader looks at running after taking a sample: the first one sets 1 * 8 = 8, then reading
// ends with success. Had it gone on, the rate would be 16.
TEST_F(Traffic, ReadingEndsWhenTheEngineStops) {
    std::atomic<bool> done{false};
    startApi([&](int fd) {
        test::sendBytes(fd, kStreamHead + chunk("{\"up\":1,\"down\":1}\n"));
        // The stream goes on, one sample now and then.
        while (!done) {
            // A failed send means that the reader has closed its end, which also ends this
            // handler.
            if (!test::sendBytes(fd, chunk("{\"up\":2,\"down\":2}\n"))) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    {
        std::lock_guard lk(app.mu);
        app.running = false;  // stopped before the first sample arrives
    }
    EXPECT_TRUE(readTraffic(app, api->port(), "secret", {}));
    EXPECT_EQ(app.downBps.load(), 8);
    done = true;
}

TEST_F(Traffic, LoopZeroesTheRatesWithoutAnEngineAndEndsWhenStopped) {
    std::atomic<bool> streaming{false};
    startApi([&](int fd) {
        test::sendBytes(fd, kStreamHead + chunk("{\"up\":50,\"down\":60}\n"));
        streaming = true;
        char c;
        // Sends nothing more and blocks until the loop closes its end, so the stream is quiet when
        // the stop is requested.
        while (::recv(fd, &c, 1, 0) > 0) {
        }
    });
    std::stop_source stop;
    std::thread loop([&] { trafficLoop(app, stop.get_token()); });
    while (!streaming || app.downBps.load() != 480) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // Stopped while the stream is quiet: the loop does not wait for another sample.
    stop.request_stop();
    loop.join();
    // A stop alone leaves the last rates standing, 50 * 8 = 400 here; they are zeroed below by a
    // loop that finds the app not running.
    EXPECT_EQ(app.upBps.load(), 400);

    {
        std::lock_guard lk(app.mu);
        app.running = false;
    }
    ManualClock clock;
    ScopedClock use(clock);
    std::stop_source stop2;
    std::thread idle([&] { trafficLoop(app, stop2.get_token()); });
    // Once the loop sleeps on the manual clock, its pass without an engine is over and the rates
    // can be read. The clock is not advanced, so the stop request alone must end that sleep.
    clock.waitForSleepers(1);
    EXPECT_EQ(app.upBps.load(), 0);
    EXPECT_EQ(app.downBps.load(), 0);
    EXPECT_EQ(app.peakBps.load(), 480) << "only a connect or switch resets the peak";
    stop2.request_stop();
    idle.join();
}

}  // namespace
}  // namespace velor
