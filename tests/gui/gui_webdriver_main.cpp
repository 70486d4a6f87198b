// Drives the GUI test program through WebKitWebDriver: one session that
// reads the page title, which proves that ZAVIK_AUTOMATION opens the
// program's webview to automation.
//   gui_webdriver_test <WebKitWebDriver> <gui_runtime_test>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "base/json.hpp"

// Handed to posix_spawn so that the driver inherits this process's environment, including the
// ZAVIK_AUTOMATION value that main sets before it.
extern char** environ;

namespace {

using zavik::base::Json;

// Binding to port 0 makes the kernel choose an unused port, which getsockname then reads back. The
// socket is closed again so that the driver can bind the port itself.
int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

int fail(const std::string& what) {
    std::fprintf(stderr, "webdriver test: %s\n", what.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        return fail("usage: gui_webdriver_test <WebKitWebDriver> <program>");
    }
    setenv("ZAVIK_AUTOMATION", "true", 1);
    int port = free_port();
    std::string port_arg = "--port=" + std::to_string(port);
    char* driver_argv[] = {argv[1], port_arg.data(), nullptr};
    pid_t driver = 0;
    if (posix_spawn(&driver, argv[1], nullptr, nullptr, driver_argv, environ) != 0) {
        return fail("cannot start WebKitWebDriver");
    }
    // SIGTERM alone would leave a zombie; waitpid collects the driver. Every way out of main after
    // the spawn has to call this.
    auto stop_driver = [&] {
        kill(driver, SIGTERM);
        waitpid(driver, nullptr, 0);
    };

    httplib::Client client("127.0.0.1", port);
    // The driver starts the program while it answers POST /session, so that answer may take much
    // longer than an ordinary request.
    client.set_read_timeout(60, 0);
    bool up = false;
    // Connections fail until the driver listens. A hundred tries with pauses of 100 ms give it
    // about 10 seconds.
    for (int i = 0; i < 100 && !up; ++i) {
        auto status = client.Get("/status");
        up = status && status->status == 200;
        if (!up) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    if (!up) {
        stop_driver();
        return fail("WebKitWebDriver did not come up");
    }

    Json capabilities = {
        {"capabilities",
         {{"alwaysMatch", {{"webkitgtk:browserOptions", {{"binary", argv[2]}, {"args", Json::array({"serve"})}}}}}}}};
    auto created = client.Post("/session", capabilities.dump(), "application/json");
    if (!created) {
        stop_driver();
        return fail("POST /session: no answer");
    }
    // With exceptions switched off, a body that is not JSON gives a discarded value, for which
    // contains is false, so it ends in the error branch below.
    auto session = Json::parse(created->body, nullptr, false);
    if (created->status != 200 || !session.contains("value") || !session["value"].contains("sessionId")) {
        stop_driver();
        return fail("POST /session: " + std::to_string(created->status) + " " + created->body);
    }
    std::string id = session["value"]["sessionId"];
    std::string title;
    // The session can exist before the page has set its title, so the title is asked for up to 50
    // times, 100 ms apart.
    for (int i = 0; i < 50 && title != "Automation Title"; ++i) {
        auto answer = client.Get("/session/" + id + "/title");
        if (answer && answer->status == 200) {
            auto value = Json::parse(answer->body, nullptr, false);
            if (value.contains("value") && value["value"].is_string()) {
                title = value["value"];
            }
        }
        if (title != "Automation Title") {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    std::printf("TITLE %s\n", title.c_str());
    // The session is ended while the driver is still there to answer; only then is the driver
    // stopped.
    client.Delete("/session/" + id);
    stop_driver();
    return title == "Automation Title" ? 0 : fail("title was \"" + title + "\"");
}
