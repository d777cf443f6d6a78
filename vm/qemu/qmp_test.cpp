/*
 * Drives the QMP client over a socket pair with scripted answers, mostly written before the
 * command they answer, so that one thread is enough; a second thread writes only where the client
 * must read at the same time. The scripts rely on the ids the client counts up: the handshake
 * takes 1, so the first command after greeted() has id 2 and each later one the next number. A new
 * FAKE_QEMU brings a new client, whose ids start over.
 */
#include "vm/qemu/qmp.h"

#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

namespace {

// QEMU 7.2's own answers, as recorded from its QMP socket.
const char kGreeting[] =
    "{\"QMP\": {\"version\": {\"qemu\": {\"micro\": 22, \"minor\": 2, \"major\": 7}, \"package\": "
    "\"Debian 1:7.2+dfsg-7+deb12u18+b3\"}, \"capabilities\": [\"oob\"]}}\r\n";
const char kCapabilitiesReply[] = "{\"return\": {}, \"id\": 1}\r\n";
const char kStop[] =
    "{\"timestamp\": {\"seconds\": 1799080561, \"microseconds\": 394574}, \"event\": \"STOP\"}\r\n";
const char kResume[] =
    "{\"timestamp\": {\"seconds\": 1799080561, \"microseconds\": 395104}, \"event\": \"RESUME\"}\r\n";
const char kPanicked[] =
    "{\"timestamp\": {\"seconds\": 1799080609, \"microseconds\": 185103}, \"event\": "
    "\"GUEST_PANICKED\", \"data\": {\"action\": \"pause\"}}\r\n";
const char kGuestShutdown[] =
    "{\"timestamp\": {\"seconds\": 1799080700, \"microseconds\": 5}, \"event\": \"SHUTDOWN\", "
    "\"data\": {\"guest\": true, \"reason\": \"guest-shutdown\"}}\r\n";
const char kQuitShutdown[] =
    "{\"timestamp\": {\"seconds\": 1799080609, \"microseconds\": 187242}, \"event\": \"SHUTDOWN\", "
    "\"data\": {\"guest\": false, \"reason\": \"host-qmp-quit\"}}\r\n";

// The client's end of a socket pair, with the test as QEMU on the other.
struct FAKE_QEMU {
  // Must stay declared before qmp, which keeps a reference to it: members are built in this order
  // and destroyed in reverse, so the socket outlives the client.
  QMP_SOCKET socket;
  QMP_CLIENT qmp{socket};
  int peer = -1;

  // pair[0] passes to the socket, which closes it; pair[1] stays here as the peer and is closed by
  // the destructor.
  FAKE_QEMU() {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) {
      ADD_FAILURE() << "socketpair";
      return;
    }
    qmp_socket_adopt(socket, pair[0]);
    peer = pair[1];
  }
  ~FAKE_QEMU() {
    if (peer >= 0) close(peer);
  }
  // The text waits in the kernel's buffer until the client reads it, which is why an answer can be
  // said ahead of its command. This write blocks when the buffer is full, so a very long text
  // needs a reader in another thread.
  void say(const std::string& text) {
    if (write(peer, text.data(), text.size()) != ssize_t(text.size())) ADD_FAILURE() << "write";
  }
  // Everything the client has sent so far.
  std::string heard() {
    std::string text;
    char buf[4096];
    for (;;) {
      // MSG_DONTWAIT ends the loop once the buffer is empty instead of waiting for more. What is
      // read is used up, so the next call returns only later commands.
      ssize_t n = recv(peer, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) break;
      text.append(buf, size_t(n));
    }
    return text;
  }
  // Says both answers before the handshake sends anything, which works because the reply already
  // carries the id 1 that qmp_capabilities will take. The last call discards that command, so a
  // test hears only its own.
  void greeted() {
    say(std::string(kGreeting) + kCapabilitiesReply);
    ASSERT_EQ(qmp.handshake(5), 0);
    heard();
  }
};

TEST(Qmp, HandshakeReadsTheGreetingAndEntersCommandMode) {
  FAKE_QEMU q;
  q.say(std::string(kGreeting) + kCapabilitiesReply);
  ASSERT_EQ(q.qmp.handshake(5), 0);
  EXPECT_EQ(q.heard(), "{\"execute\": \"qmp_capabilities\", \"id\": 1}\n");
  EXPECT_EQ(q.qmp.major, 7);
  EXPECT_EQ(q.qmp.minor, 2);
  EXPECT_EQ(q.qmp.micro, 22);
  EXPECT_EQ(q.qmp.greeting()["QMP"]["capabilities"].items.size(), 1u);
}

TEST(Qmp, HandshakeRefusesWhatIsNoQmp) {
  // A refused qmp_capabilities counts as no QMP here (-126), whereas execute() returns 0 for a
  // refusal and leaves it to reply.ok.
  struct CASE {
    const char* what;
    std::string said;
    int result;
  } cases[] = {
      {"a greeting without QMP", "{\"hello\": 1}\r\n", -126},
      {"no JSON", "220 smtp ready\r\n", -126},
      {"capabilities refused",
       std::string(kGreeting) +
           "{\"id\": 1, \"error\": {\"class\": \"GenericError\", \"desc\": \"no\"}}\r\n",
       -126},
      {"greeting, then the end", kGreeting, -102},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.what);
    FAKE_QEMU q;
    q.say(c.said);
    // Only the peer's writing side is shut: the client can still send qmp_capabilities and then
    // reads the end of the stream, so the result is the receiving code -102 and not the sending
    // code -103.
    if (c.result == -102) shutdown(q.peer, SHUT_WR);
    EXPECT_EQ(q.qmp.handshake(5), c.result);
  }
}

TEST(Qmp, HandshakeGivesUpWhenQemuSaysNothing) {
  FAKE_QEMU q;
  EXPECT_EQ(q.qmp.handshake(0.05), -182);
}

TEST(Qmp, CommandRepliesAndTheEventsBeforeThem) {
  FAKE_QEMU q;
  q.greeted();
  // stop: QEMU sends STOP before the reply.
  q.say(std::string(kStop) + "{\"return\": {}, \"id\": 2}\r\n");
  std::string error;
  EXPECT_EQ(qmp_simple_command(q.qmp, "stop", 5, error), 0);
  EXPECT_EQ(q.heard(), "{\"execute\": \"stop\", \"id\": 2}\n");
  // The event was read on the way to the reply and stays queued across the next command, until
  // take_event below.
  ASSERT_EQ(q.qmp.queued_events(), 1u);

  q.say("{\"return\": {\"status\": \"paused\", \"singlestep\": false, \"running\": false}, \"id\": 3}\r\n");
  // Starts as true, so that the false expected below has to come from the reply.
  bool running = true;
  std::string status;
  EXPECT_EQ(qmp_query_status(q.qmp, running, status, 5), 0);
  EXPECT_FALSE(running);
  EXPECT_EQ(status, "paused");

  QMP_EVENT e;
  ASSERT_TRUE(q.qmp.take_event(e));
  EXPECT_EQ(e.kind, QMP_EVENT_KIND::STOP);
  EXPECT_EQ(e.name, "STOP");
  // Seconds plus microseconds divided by 1000000: 1799080561 + 0.394574.
  EXPECT_DOUBLE_EQ(e.time, 1799080561.394574);
  EXPECT_FALSE(q.qmp.take_event(e));
}

TEST(Qmp, RepliesOfOtherCommandsAreDropped) {
  FAKE_QEMU q;
  q.greeted();
  // The first query is given up; its reply comes with the second one's.
  QMP_REPLY given_up;
  // Nothing has been said yet, so id 2 runs out after 10 ms. The number is not used again: the
  // next command takes id 3 and has to pass over the late reply to 2.
  EXPECT_EQ(q.qmp.execute("query-status", "", given_up, 0.01), -182);
  q.say("{\"return\": {\"status\": \"running\", \"running\": true}, \"id\": 2}\r\n"
        "{\"return\": {\"status\": \"paused\", \"running\": false}, \"id\": 3}\r\n");
  bool running = true;
  std::string status;
  EXPECT_EQ(qmp_query_status(q.qmp, running, status, 5), 0);
  EXPECT_EQ(status, "paused");
  // A reply whose id is no number of ours is no answer either.
  q.say("{\"return\": {}, \"id\": \"x\"}\r\n{\"return\": {}, \"id\": 4.0}\r\n{\"return\": 7, \"id\": 4}\r\n");
  QMP_REPLY reply;
  // This command has id 4. The string "x" and the number written as 4.0 are both passed over;
  // those replies carry {}, so the value 7 shows that the third one was taken.
  EXPECT_EQ(q.qmp.execute("query-x", "", reply, 5), 0);
  EXPECT_EQ(reply.value.number_or(0), 7);
}

TEST(Qmp, RefusalsCarryQemusClassAndText) {
  FAKE_QEMU q;
  q.greeted();
  q.say("{\"id\": 2, \"error\": {\"class\": \"CommandNotFound\", \"desc\": \"The command "
        "no-such-command has not been found\"}}\r\n");
  QMP_REPLY reply;
  // An error reply still completes the exchange, hence 0; the refusal shows only in reply.ok and
  // the error fields.
  ASSERT_EQ(q.qmp.execute("no-such-command", "", reply, 5), 0);
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.error_class, "CommandNotFound");
  EXPECT_EQ(reply.error_text, "The command no-such-command has not been found");
  // An answer without an id is QEMU's word on a command it could not read.
  q.say("{\"error\": {\"class\": \"GenericError\", \"desc\": \"QMP input member 'execute' must be a string\"}}\r\n");
  std::string error;
  // The command in progress has id 3, and the answer without an id is taken as its refusal. Unlike
  // execute(), the simple command turns a refusal into -243.
  EXPECT_EQ(qmp_simple_command(q.qmp, "cont", 5, error), -243);
  EXPECT_EQ(error, "QMP input member 'execute' must be a string");
}

TEST(Qmp, MonitorCommandsAndTheirErrors) {
  FAKE_QEMU q;
  q.greeted();
  std::string output, error;
  q.say("{\"return\": \"\", \"id\": 2}\r\n");
  EXPECT_EQ(qmp_monitor_command(q.qmp, "savevm quirn_1", 5, output, error), 0);
  EXPECT_EQ(q.heard(),
            "{\"execute\": \"human-monitor-command\", \"arguments\": {\"command-line\": \"savevm "
            "quirn_1\"}, \"id\": 2}\n");
  // The monitor's failure is in its output; a failed loadvm also stops the VM.
  q.say(std::string(kStop) +
        "{\"return\": \"Error: Snapshot 'nothere' does not exist in one or more devices\\r\\n\", \"id\": 3}\r\n");
  // QEMU's reply is a "return" and not an "error", so the failure is recognised by the "Error:" at
  // the start of the output alone. The text handed back has lost its trailing line end.
  EXPECT_EQ(qmp_monitor_command(q.qmp, "loadvm nothere", 5, output, error), -243);
  EXPECT_EQ(error, "Error: Snapshot 'nothere' does not exist in one or more devices");
  // The STOP that came before the reply is kept although the command failed, so the caller can
  // learn that the VM no longer runs.
  EXPECT_EQ(q.qmp.queued_events(), 1u);
  q.say("{\"return\": \"List of snapshots present on all disks:\\r\\nID  TAG\\r\\n--  q1\\r\\n\", \"id\": 4}\r\n");
  EXPECT_EQ(qmp_monitor_command(q.qmp, "info snapshots", 5, output, error), 0);
  EXPECT_NE(output.find("q1"), std::string::npos);
  // Arguments are quoted as JSON: a name cannot end the string.
  q.say("{\"return\": \"\", \"id\": 5}\r\n");
  EXPECT_EQ(qmp_monitor_command(q.qmp, "delvm a\"b", 5, output, error), 0);
  // heard() also returns the loadvm and info commands, not collected since the first check, so the
  // text is searched and not compared whole. The quote in the name must arrive with a backslash
  // before it.
  EXPECT_NE(q.heard().find("\"delvm a\\\"b\""), std::string::npos);
}

TEST(Qmp, UnaskedEventsAreReadAsTheyCome) {
  FAKE_QEMU q;
  q.greeted();
  EXPECT_EQ(q.qmp.read_events(0), 0);  // nothing there: no wait
  EXPECT_EQ(q.qmp.queued_events(), 0u);
  q.say(std::string(kResume) + kPanicked + kStop +
        "{\"timestamp\": {\"seconds\": 1, \"microseconds\": 0}, \"event\": \"RTC_CHANGE\", "
        "\"data\": {\"offset\": 0}}\r\n" +
        kGuestShutdown + kQuitShutdown);
  // All six events lie in the socket before this call, and one call queues them all.
  EXPECT_EQ(q.qmp.read_events(5), 0);
  struct WANT {
    QMP_EVENT_KIND kind;
    const char* name;
    bool guest;
    const char* reason;
    const char* action;
  } wanted[] = {
      {QMP_EVENT_KIND::RESUME, "RESUME", false, "", ""},
      {QMP_EVENT_KIND::GUEST_PANICKED, "GUEST_PANICKED", false, "", "pause"},
      {QMP_EVENT_KIND::STOP, "STOP", false, "", ""},
      {QMP_EVENT_KIND::OTHER, "RTC_CHANGE", false, "", ""},
      {QMP_EVENT_KIND::SHUTDOWN, "SHUTDOWN", true, "guest-shutdown", ""},
      {QMP_EVENT_KIND::SHUTDOWN, "SHUTDOWN", false, "host-qmp-quit", ""},
  };
  // Events come out in the order they were said. Where an event carries no such data, the defaults
  // of QMP_EVENT are expected: false and empty strings.
  for (const WANT& w : wanted) {
    SCOPED_TRACE(w.name);
    QMP_EVENT e;
    ASSERT_TRUE(q.qmp.take_event(e));
    EXPECT_EQ(e.kind, w.kind);
    EXPECT_EQ(e.name, w.name);
    EXPECT_EQ(e.guest, w.guest);
    EXPECT_EQ(e.reason, w.reason);
    EXPECT_EQ(e.action, w.action);
  }
  QMP_EVENT e;
  EXPECT_FALSE(q.qmp.take_event(e));
}

TEST(Qmp, MessagesInPiecesAreJoined) {
  FAKE_QEMU q;
  q.greeted();
  std::string reply = std::string(kResume) + "{\"return\": {}, \"id\": 2}\r\n";
  // Writing one byte at a time lets a message break off anywhere, even inside a string or between
  // the two line-end characters, so the client has to keep partial text between reads.
  std::thread qemu([&] {
    for (char c : reply) q.say(std::string(1, c));
  });
  std::string error;
  EXPECT_EQ(qmp_simple_command(q.qmp, "cont", 30, error), 0);
  // Joined before q and reply go out of scope, since the thread uses both by reference.
  qemu.join();
  EXPECT_EQ(q.qmp.queued_events(), 1u);
}

TEST(Qmp, BrokenConversationsEndTheCommand) {
  struct CASE {
    const char* what;
    std::string said;
    bool close_after;
    int result;
  } cases[] = {
      {"QEMU ends", "", true, -102},
      {"QEMU ends after an event", kStop, true, -102},
      {"half a reply, then the end", "{\"return\": {}, \"id", true, -102},
      {"no JSON", "garbage\r\n", false, -126},
      {"a JSON array", "[1, 2]\r\n", false, -126},
      {"neither reply nor event", "{\"id\": 2}\r\n", false, -126},
      {"an event without a name", "{\"event\": 5}\r\n", false, -126},
      {"silence", "", false, -182},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.what);
    FAKE_QEMU q;
    q.greeted();
    q.say(c.said);
    if (c.close_after) shutdown(q.peer, SHUT_WR);
    QMP_REPLY reply;
    // Only the silent case has to wait out the 0.05 s. In the others the answer is unusable or the
    // stream ends; the half reply gives -102 because the close comes before the message is whole.
    EXPECT_EQ(q.qmp.execute("query-status", "", reply, 0.05), c.result);
  }
}

TEST(Qmp, AnEndlessMessageClosesTheConnection) {
  FAKE_QEMU q;
  q.greeted();
  std::thread qemu([&] {
    // Blanks are legal white space in JSON, so they neither complete a message nor break the
    // syntax; only the size limit can end this wait before the timeout.
    std::string chunk(65536, ' ');
    // With a limit of 4194304 and chunks of 65536, the loop runs at most 66 times and offers
    // 4325376 bytes, 131072 more than the limit.
    for (size_t sent = 0; sent <= qmp_message_limit + chunk.size(); sent += chunk.size()) {
      // Once the client has closed its end, the send fails and ends the loop. Without MSG_NOSIGNAL
      // the SIGPIPE would kill the test process; say() would count the failure as an error of the
      // test.
      if (send(q.peer, chunk.data(), chunk.size(), MSG_NOSIGNAL) <= 0) break;
    }
  });
  QMP_REPLY reply;
  EXPECT_EQ(q.qmp.execute("query-status", "", reply, 30), -126);
  EXPECT_LT(q.socket.fd, 0);
  qemu.join();
}

}  // namespace

namespace {

// QEMU 7.2's answers to a migration into a file, shortened.
const char kMigrateActive[] =
    "{\"return\": {\"expected-downtime\": 300, \"status\": \"active\", \"setup-time\": 1, "
    "\"total-time\": 11, \"ram\": {\"total\": 268967936, \"remaining\": 233177088}}, \"id\": %d}\r\n";
const char kMigrateCompleted[] =
    "{\"return\": {\"status\": \"completed\", \"setup-time\": 1, \"downtime\": 1, \"total-time\": 46, "
    "\"ram\": {\"total\": 268967936, \"remaining\": 0, \"transferred\": 71672544}}, \"id\": %d}\r\n";

// The format must hold exactly one %d, for the id. Results are cut at 511 characters, which the
// answers used here stay below.
std::string with_id(const char* format, int id) {
  char buf[512];
  snprintf(buf, sizeof buf, format, id);
  return buf;
}

TEST(Qmp, SavingTheStateIntoAFile) {
  FAKE_QEMU q;
  q.greeted();
  // Ids 2 to 4 answer getfd, the bandwidth setting and migrate; 5 to 7 answer three polls. "setup"
  // and "active" keep the client polling, "completed" ends it, and the STOP in between must not be
  // taken for an answer.
  q.say("{\"return\": {}, \"id\": 2}\r\n{\"return\": {}, \"id\": 3}\r\n{\"return\": {}, \"id\": 4}\r\n"
        "{\"return\": {\"status\": \"setup\"}, \"id\": 5}\r\n" +
        with_id(kMigrateActive, 6) + kStop + with_id(kMigrateCompleted, 7));
  int fds[2];
  // The pipe only supplies a descriptor to pass; nothing is written into it, since the migration
  // exists only in the scripted answers.
  ASSERT_EQ(pipe(fds), 0);
  std::string error;
  ASSERT_EQ(qmp_save_state_to_fd(q.qmp, fds[1], 30, error), 0) << error;
  // recv takes no control data, so the descriptor that went along with getfd is dropped here and
  // only the text is compared. The bandwidth 10737418240 is 10 x 1024 x 1024 x 1024.
  EXPECT_EQ(q.heard(),
            "{\"execute\": \"getfd\", \"arguments\": {\"fdname\": \"vmc-state\"}, \"id\": 2}\n"
            "{\"execute\": \"migrate-set-parameters\", \"arguments\": {\"max-bandwidth\": 10737418240}, \"id\": 3}\n"
            "{\"execute\": \"migrate\", \"arguments\": {\"uri\": \"fd:vmc-state\"}, \"id\": 4}\n"
            "{\"execute\": \"query-migrate\", \"id\": 5}\n"
            "{\"execute\": \"query-migrate\", \"id\": 6}\n"
            "{\"execute\": \"query-migrate\", \"id\": 7}\n");
  EXPECT_EQ(q.qmp.queued_events(), 1u);
  close(fds[0]);
  close(fds[1]);
}

TEST(Qmp, SavingTheStateFails) {
  struct CASE {
    const char* what;
    std::string said;
    const char* error;
  } cases[] = {
      {"the folder is mounted",
       "{\"return\": {}, \"id\": 2}\r\n{\"return\": {}, \"id\": 3}\r\n"
       "{\"id\": 4, \"error\": {\"class\": \"GenericError\", \"desc\": \"Migration is disabled when VirtFS "
       "export path '/s' is mounted in the guest using mount_tag 'shared'\"}}\r\n",
       "Migration is disabled when VirtFS export path '/s' is mounted in the guest using mount_tag 'shared'"},
      {"no descriptor came",
       "{\"id\": 2, \"error\": {\"class\": \"GenericError\", \"desc\": \"No file descriptor supplied via "
       "SCM_RIGHTS\"}}\r\n",
       "No file descriptor supplied via SCM_RIGHTS"},
      {"the migration fails",
       "{\"return\": {}, \"id\": 2}\r\n{\"return\": {}, \"id\": 3}\r\n{\"return\": {}, \"id\": 4}\r\n"
       "{\"return\": {\"status\": \"failed\", \"error-desc\": \"Unable to write to file: No space left on "
       "device\"}, \"id\": 5}\r\n",
       "Unable to write to file: No space left on device"},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.what);
    FAKE_QEMU q;
    q.greeted();
    q.say(c.said);
    std::string error;
    // Each script ends at the step that fails. A client that went on to another command would find
    // no answer and return -182 after 5 s instead of -243. Descriptor 1 merely serves as an open
    // one to pass.
    EXPECT_EQ(qmp_save_state_to_fd(q.qmp, 1, 5, error), -243);
    EXPECT_EQ(error, c.error);
  }
}

}  // namespace

namespace {

TEST(Qmp, EventsBeforeTheCloseStayQueued) {
  FAKE_QEMU q;
  q.greeted();
  q.say(kGuestShutdown);
  shutdown(q.peer, SHUT_WR);
  // One call both queues the event and meets the end of the stream, so a caller has to empty the
  // queue even after a failure code.
  EXPECT_EQ(q.qmp.read_events(5), -102);
  QMP_EVENT e;
  ASSERT_TRUE(q.qmp.take_event(e));
  EXPECT_EQ(e.kind, QMP_EVENT_KIND::SHUTDOWN);
  EXPECT_TRUE(e.guest);
}

}  // namespace
