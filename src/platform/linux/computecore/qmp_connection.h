// One connection to the machine protocol (QMP) of a running emulator: commands and their replies,
// events as they arrive, and a descriptor passed along with a command (for saving to and restoring
// from a file). The emulator serves one connection at a time.
#pragma once

#include <kestrovia/utils/unique_fd.h>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

namespace kestrovia::hyperv::hcs
{
struct QmpError : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

class QmpConnection
{
public:
    // Called on the connection's own thread; it must not wait for a reply of this connection.
    using EventHandler =
        std::function<void(const std::string& event, const boost::json::object& data)>;

    // Connects and negotiates within `timeout`; throws QmpError.
    QmpConnection(const std::filesystem::path& socket, std::chrono::milliseconds timeout,
                  EventHandler on_event = {});
    QmpConnection(const QmpConnection&) = delete;
    QmpConnection& operator=(const QmpConnection&) = delete;
    ~QmpConnection();

    // The command's "return" value; throws QmpError with the emulator's description of an error,
    // or when no reply comes within `timeout` or the connection is gone.
    boost::json::value execute(const std::string& command,
                               const boost::json::object& arguments = {},
                               std::chrono::milliseconds timeout = std::chrono::seconds{60},
                               std::optional<int> pass_fd = std::nullopt);

    bool closed() const;

private:
    void send(const std::string& line, std::optional<int> pass_fd);
    std::string read_line_now(std::chrono::milliseconds timeout); // before the reader runs
    void read_replies();
    void dispatch(const std::string& line);

    utils::UniqueFd socket;
    utils::UniqueFd wake; // an eventfd that ends the reader
    EventHandler on_event;
    std::string pending; // bytes read after the last full line

    mutable std::mutex mutex;
    std::condition_variable replied;
    std::map<std::uint64_t, boost::json::object> replies;
    std::uint64_t next_id{1};
    bool gone{false};
    std::mutex send_mutex;
    std::thread reader;
};
} // namespace kestrovia::hyperv::hcs
