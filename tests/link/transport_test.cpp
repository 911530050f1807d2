/*
 * Tests the link's Unix-domain socket transport: a server made at a path, clients that connect to
 * it, accepted connections that carry bytes, and the rules for paths, leftover files and peers of
 * another user. Each test gets a fresh fixture with a private temporary folder, a socket path
 * inside it, and a log capture whose messages the tests count. Tests that need a second user run
 * only as root and fork a child that drops to that uid. These tests wait on the child through a
 * pipe, the socket or waitpid.
 */
#include "link/ud_socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>

#include "link/ipc.h"
#include "link/link_names.h"
#include "link/link_test_support.h"

namespace {

constexpr uid_t c_other_uid = 65534;  // nobody

class transport_test : public ::testing::Test {
 protected:
  /// A path in the private folder exactly `length` characters long.
  std::string path_of_length(size_t length) const {
    // The padding is length minus the prefix's size, so length must be at least that size; with a
    // 10-character folder, the prefix is 11 and length 107 gives 96 's' characters.
    const std::string prefix = dir_.path() + "/";
    return prefix + std::string(length - prefix.size(), 's');
  }

  /// Binds a socket file and closes the socket without removing the file, as a crashed server.
  static void leave_stale_socket(const std::string& path) {
    // bind creates the socket file, and closing without unlink leaves a file that nobody listens
    // on.
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    close(fd);
  }

  // Returns the message of an ipc::exception_e, or "no exception" when work returns normally;
  // exceptions of other types pass through and fail the test.
  static std::string exception_text(const std::function<void()>& work) {
    try {
      work();
    } catch (const ipc::exception_e& e) {
      return e.what();
    }
    return "no exception";
  }

  // Members are built in declaration order, so dir_ exists before path_ asks it for a file name.
  link_test::log_capture_t log_;
  test_support::temp_dir_t dir_;
  std::string path_ = dir_.file("link.sock");
};

}  // namespace

TEST_F(transport_test, client_and_server_meet_and_exchange_bytes) {
  const auto server = ipc::udsrv_create_at(path_);
  ASSERT_NE(ipc::udsrv_bound_socket(server), -1);
  // The client connects before accept is called; the pending connection waits in the listen queue,
  // so accept can take it right away.
  const auto client = ipc::udcln_connect_at(path_);
  ASSERT_TRUE(client);
  const auto accepted = ipc::udsrv_accept(server, false);
  ASSERT_TRUE(accepted);
  ASSERT_EQ(write(ipc::udcon_fd(client), "ping", 4), 4);
  char got[4];
  ASSERT_EQ(read(ipc::udcon_fd(accepted), got, 4), 4);
  EXPECT_EQ(std::string(got, 4), "ping");
  EXPECT_EQ(ipc::udsrv_chmod(server, 0600), 0);
  // A null server is refused with -1 rather than followed.
  EXPECT_EQ(ipc::udsrv_chmod(nullptr, 0600), -1);
}

TEST_F(transport_test, paths_that_do_not_fit_the_socket_address_are_refused) {
  const size_t limit = sizeof(sockaddr_un::sun_path);  // including the terminating zero
  // limit - 1 characters plus the terminating zero fill sun_path exactly, so this is the longest
  // usable path; one more character leaves no room for the zero.
  const std::string longest = path_of_length(limit - 1);
  const auto server = ipc::udsrv_create_at(longest);
  EXPECT_TRUE(ipc::udcln_connect_at(longest));

  const std::string too_long = path_of_length(limit);
  EXPECT_EQ(exception_text([&] { ipc::udsrv_create_at(too_long); }),
            "udsrv_create - socket name " + too_long + " is too long");
  EXPECT_EQ(exception_text([&] { ipc::udcln_connect_at(too_long); }), "udcln_connect - path too long: " + too_long);
}

TEST_F(transport_test, stale_socket_file_of_this_user_is_replaced) {
  // The leftover file belongs to this user, so create takes the path over and clients reach the
  // new server.
  leave_stale_socket(path_);
  const auto server = ipc::udsrv_create_at(path_);
  const auto client = ipc::udcln_connect_at(path_);
  EXPECT_TRUE(client);
  EXPECT_TRUE(ipc::udsrv_accept(server, false));
}

TEST_F(transport_test, destroyed_server_removes_its_file_and_clients_are_refused) {
  // Resetting the returned pointer destroys the server at once; the failing lstat shows its file
  // is gone.
  ipc::udsrv_create_at(path_).reset();
  struct stat st{};
  EXPECT_NE(lstat(path_.c_str(), &st), 0);
  EXPECT_FALSE(ipc::udcln_connect_at(path_));
  EXPECT_EQ(log_.count("udcln_connect - cannot connect to socket: " + path_), 1u);
}

TEST_F(transport_test, files_that_are_not_this_users_sockets_are_left_in_place) {
  // A regular file at the path makes create throw on bind and stays a regular file afterwards.
  std::ofstream(path_) << "not a socket";
  EXPECT_EQ(exception_text([&] { ipc::udsrv_create_at(path_); }),
            "udsrv_create - cannot bind to address: " + path_ + " errno: 98");
  struct stat st{};
  ASSERT_EQ(lstat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // Removed so that the root-only half can put a socket file of another owner at the same path.
  unlink(path_.c_str());

  if (geteuid() != 0) GTEST_SKIP() << "giving a socket file to another user needs root";
  leave_stale_socket(path_);
  // The leftover socket now belongs to the other user, so create must refuse it and leave its
  // owner unchanged.
  ASSERT_EQ(chown(path_.c_str(), c_other_uid, c_other_uid), 0);
  EXPECT_EQ(exception_text([&] { ipc::udsrv_create_at(path_); }),
            "udsrv_create - cannot bind to address: " + path_ + " errno: 98");
  ASSERT_EQ(lstat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, c_other_uid);
}

TEST_F(transport_test, peers_of_another_user_are_closed) {
  if (geteuid() != 0) GTEST_SKIP() << "connecting as another user needs root";
  const auto server = ipc::udsrv_create_at(path_);
  // The folder must be traversable and the socket writable for the other uid to connect at all.
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  ASSERT_EQ(ipc::udsrv_chmod(server, 0666), 0);  // let the other user reach us at all
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    // The alarm ends a child that hangs. It drops the group before the user, because after setuid
    // it may no longer change its gid. The exit codes are 2 when the drop fails, 3 when connect
    // fails and 4 when the read does not see the server's close.
    alarm(10);
    if (setgid(c_other_uid) != 0 || setuid(c_other_uid) != 0) _exit(2);
    // A plain connect: the link's own client would hang up on a server of another user first.
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path_.c_str());
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) _exit(3);
    char byte = 0;
    _exit(read(fd, &byte, 1) == 0 ? 0 : 4);  // closed by the server
  }
  // The server reads the peer's uid, finds it differs, closes the connection and returns no
  // connection.
  EXPECT_FALSE(ipc::udsrv_accept(server, false));
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(log_.count("runs as uid 65534, not uid 0, connection closed"), 1u);
}

TEST_F(transport_test, socket_lives_in_the_users_runtime_folder_when_there_is_one) {
  {
    // The inner block ends this override before the empty one below is set.
    test_support::scoped_env_t runtime("XDG_RUNTIME_DIR", "/run/user/1000");
    EXPECT_EQ(ipc::socket_path("name"), "/run/user/1000/name");
    // Both names carry the uid, so that users never meet each other's objects.
    const std::string uid = std::to_string(geteuid());
    EXPECT_EQ(link_names_t::defaults().socket_path,
              "/run/user/1000/com.kelvadorine.tavlin.driver.client_socket." + uid);
    EXPECT_EQ(link_names_t::defaults().shared_data_name, "/tavlin_driver.shrd_data." + uid);
  }
  test_support::scoped_env_t no_runtime("XDG_RUNTIME_DIR", "");
  // An empty XDG_RUNTIME_DIR counts as absent and falls back to /tmp.
  EXPECT_EQ(ipc::socket_path("name"), "/tmp/name");
  EXPECT_EQ(link_names_t::defaults().socket_path,
            "/tmp/com.kelvadorine.tavlin.driver.client_socket." + std::to_string(geteuid()));
}

// Someone else got to the socket's name first (the /tmp fallback is open to every user): the
// client checks who serves it and hangs up on anyone but its own user.
TEST_F(transport_test, servers_of_another_user_are_refused) {
  if (geteuid() != 0) GTEST_SKIP() << "serving as another user needs root";
  // World-writable, so the other uid can create its socket file here.
  ASSERT_EQ(chmod(dir_.path().c_str(), 0777), 0);  // the other user makes its socket file here
  int listening[2];
  ASSERT_EQ(pipe(listening), 0);
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    alarm(10);
    close(listening[0]);
    if (setgid(c_other_uid) != 0 || setuid(c_other_uid) != 0) _exit(2);
    try {
      const auto server = ipc::udsrv_create_at(path_);
      // One byte on the pipe tells the parent the server is listening, so its connect cannot run
      // ahead of the bind.
      if (write(listening[1], "l", 1) != 1) _exit(3);
      pause();  // serves until the parent is done
    } catch (...) {
      // Any exception ends the child here instead of unwinding into gtest's copy of the test.
      _exit(4);
    }
    _exit(0);
  }
  close(listening[1]);
  char byte = 0;
  ASSERT_EQ(read(listening[0], &byte, 1), 1);
  // The client checks the server's uid, finds the other user and hangs up; the log names the
  // child's pid.
  EXPECT_FALSE(ipc::udcln_connect_at(path_));
  EXPECT_EQ(log_.count("udcln_connect - peer pid " + std::to_string(child) +
                       " runs as uid 65534, not uid 0, connection closed"),
            1u);
  close(listening[0]);
  // The child serves until this signal ends its pause; waitpid reaps it.
  kill(child, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
}
