// Template initialisation: the SSH identity, the cloud-init seed, finding the guest and logging in
// to generalise it, and stopping it again. The guest's SSH port is a loopback listener.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "common/fd.h"
#include "tests/app/vm/vm_fixture.h"
#include "tests/fakes/host_lifecycle.h"

namespace vm_test {
namespace {

using namespace lume_linux_image;
// Runs the initialisation of a Linux template from start to end with fake command-line tools and a
// fake clock, which lets waits of minutes pass at once. The path is: make or reuse the SSH key
// pair, write the seed and its ISO, boot the VM with it, collect candidate addresses, log in to
// run the generalisation script, save the record as initialised, then stop the VM and wait until
// it has settled. The tests before the fixture check the address parsers on plain text, and the
// last ones call the stop, key and seed steps directly.
constexpr const char* kTemplate = "quorl-template-ubuntu-2604-arm64";
// The ARP and lease texts below write this address as 2e:cd:5:6f:a1:3, so it is found only if both
// sides are normalised first.
constexpr const char* kMac = "2e:cd:05:6f:a1:03";

TEST(MacAddresses, NormaliseWithOrWithoutLeadingZeros) {
  const MacAddress mac{0x2e, 0xcd, 0x05, 0x6f, 0xa1, 0x03};
  // Each group is a hexadecimal number with optional leading zeros or one plus sign: "005" gives
  // 0x05 and "+3" gives 0x03. Case and outer spaces do not matter.
  for (const char* text : {"2e:cd:05:6f:a1:03", "2E:CD:5:6F:A1:3", " 2e:cd:005:6f:a1:+3 "})
    EXPECT_EQ(normalize_mac_address(text), mac) << text;
  // Refused are five or seven groups, 100 (256, more than a byte), an empty group, dashes as
  // separators, a doubled plus and a minus.
  for (const char* text : {"2e:cd:05:6f:a1", "2e:cd:05:6f:a1:03:00", "2e:cd:05:6f:a1:100", "2e:cd::6f:a1:03",
                           "2e-cd-05-6f-a1-03", "", "2e:cd:05:6f:a1:++3", "2e:cd:05:6f:a1:-3"})
    EXPECT_EQ(normalize_mac_address(text), std::nullopt) << text;
}

TEST(MacAddresses, ArpTableAndLeasesFindTheVm) {
  const std::string arp =
      "? (192.168.64.1) at 5e:e9:1e:4f:1:64 on bridge100 ifscope [bridge]\n"
      "? (192.168.64.7) at 2e:cd:5:6f:a1:3 on bridge100 ifscope [bridge]\r\n"
      "? (192.168.64.7) at 2e:cd:5:6f:a1:3 on bridge100 ifscope [bridge]\n"
      "? 192.168.64.9 at 2e:cd:5:6f:a1:3 on bridge100\n"
      "? (fe80::1) at 2e:cd:05:6f:a1:03 on en0\n"
      "? (not-an-ip) at 2e:cd:05:6f:a1:03 on en0\n"
      "? (192.168.64.8) at (incomplete) on bridge100\n";
  // The repeated line, one of them ending in a carriage return, yields a single entry, and IPv6 is
  // kept. Lines without parentheses, without a real IP or without a complete address are skipped.
  EXPECT_EQ(arp_ips_for_mac(arp, kMac), (std::vector<std::string>{"192.168.64.7", "fe80::1"}));
  // An unreadable address is not an error; it simply matches nothing.
  EXPECT_TRUE(arp_ips_for_mac(arp, "not a mac").empty());

  const std::string leases =
      "{\n\tname=vm\n\tip_address=192.168.64.4\n\thw_address=1,2e:cd:5:6f:a1:3\n\tlease=0x65\n}\n"
      "{\n\tip_address=192.168.64.5\n\thw_address=1,2e:cd:5:6f:a1:3\n\tlease=0x66\n}\n"
      "{\n\tip_address=192.168.64.6\n\thw_address=1,aa:bb:cc:dd:ee:ff\n\tlease=0x99\n}\n"
      "{\n\tip_address=192.168.64.10\n\thw_address=2e:cd:05:6f:a1:03\n\tlease=+101\n}\n"
      "{\n\tip_address=192.168.64.11\n\thw_address=1,2e:cd:5:6f:a1:3\n\tlease=zzz\n}\n"
      "{\n\tip_address=bad\n\thw_address=1,2e:cd:5:6f:a1:3\n\tlease=0x70\n}\n";
  // The newest lease comes first: 0x66 is 102 and precedes 0x65, which is 101. The "+101" entry,
  // the same number in decimal, follows .4 as it does in the text. A lease that cannot be read
  // still counts but goes last, while a bad IP or another VM's address drops the block. The "1,"
  // before the hardware address is optional.
  EXPECT_EQ(dhcp_lease_ips_for_mac(leases, *normalize_mac_address(kMac)),
            (std::vector<std::string>{"192.168.64.5", "192.168.64.4", "192.168.64.10", "192.168.64.11"}));
}

class InitialisationTest : public VmTest {
 protected:
  InitialisationTest() {
    vm_tools.install_lume(lume_at_home());
    make_vm_folder(template_dir());
  }
  // Starts from an uninitialised record on each call, so a test can run the whole initialisation
  // twice.
  Status initialise() {
    record = InstallRecord{1, package(), false, 7};
    return initialize_template(kTemplate, template_dir(), record);
  }
  fs::path ssh_dir() const { return data_dir() / "lume-linux"; }
  // Picks up folders and files alike by their prefix. The SSH folder must exist by then, because
  // the iterator throws on a missing one.
  std::vector<std::string> seeds_left() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(ssh_dir()))
      if (entry.path().filename().string().starts_with(".seed-")) names.push_back(entry.path().filename());
    return names;
  }
  // An ssh that logs in only to `host` and refuses every other with `refusal`.
  void ssh_accepts_only(const std::string& host, const std::string& refusal = "Permission denied (publickey).") {
    const fs::path script = home().parent_path() / "ssh-only";
    // Logs one argument per line and a blank line after each call. The loop leaves the
    // next-to-last argument in prev, which is the login target, since the remote script comes
    // last. Status 255 is what ssh itself returns when it cannot connect or log in.
    fakes::write_executable(script,
                            "#!/bin/sh\nfor a in \"$@\"; do printf 'arg:%s\\n' \"$a\"; done >> \"$0.args\"\n"
                            "printf '\\n' >> \"$0.args\"\n"
                            "for a in \"$@\"; do prev=$last; last=$a; done\n"
                            "[ \"$prev\" = 'lume@" +
                                host +
                                "' ] && exit 0\n"
                                "echo '" +
                                refusal + "' >&2\nexit 255\n");
    // Replaces an earlier override and stays in force until the fixture is destroyed.
    ssh_override.emplace("ssh", script);
  }
  // Lists the targets in the order they were tried, taking the argument before the remote script
  // from each logged call.
  std::vector<std::string> ssh_hosts() const {
    std::vector<std::string> hosts;
    for (const auto& call : fakes::read_calls(home().parent_path() / "ssh-only.args"))
      if (call.size() >= 2) hosts.push_back(call[call.size() - 2]);
    return hosts;
  }
  InstallRecord record;
  // Must be declared before the port below, which is initialised from it; members are built in the
  // order of their declaration.
  GuestPort guest;
  ScopedSshPort port{guest.port()};
  std::optional<tools::ScopedOverride> ssh_override;
};

TEST_F(InitialisationTest, BootsFindsGeneralisesAndStops) {
  vm_tools.ip_when_running(kTemplate, "127.0.0.1");
  auto done = initialise();
  ASSERT_TRUE(done) << done.error();
  EXPECT_TRUE(record.initialized);
  // The record is checked on disk as well as in memory, because a later setup has only the file to
  // go by.
  EXPECT_TRUE((*read_install_record(template_dir()))->initialized);

  const auto lume = vm_tools.lume_calls();
  ASSERT_GE(lume.size(), 1u);
  ASSERT_EQ(lume[0].size(), 6u);
  EXPECT_EQ(std::vector<std::string>(lume[0].begin(), lume[0].begin() + 5),
            (std::vector<std::string>{"run", kTemplate, "--no-display", "--detach", "--mount"}));
  EXPECT_TRUE(lume[0][5].starts_with((ssh_dir() / ".seed-").string())) << lume[0][5];
  EXPECT_TRUE(lume[0][5].ends_with(".iso"));
  // The last command is an inspection and not the stop, as the stop counts only once the VM
  // reports that it has stopped.
  EXPECT_EQ(vm_tools.lume_verbs().back(), "get");
  EXPECT_NE(std::find(lume.begin(), lume.end(), std::vector<std::string>{"stop", kTemplate}), lume.end());
  // The pattern accepts a path before the tool's name, and the space or line end after the VM's
  // name keeps a longer name with the same beginning from matching.
  EXPECT_EQ(vm_tools.pgrep_calls().back(),
            (std::vector<std::string>{"-f", "(^|/)lume run quorl-template-ubuntu-2604-arm64( |$)"}));

  const auto hdiutil = vm_tools.tools().calls("hdiutil");
  ASSERT_EQ(hdiutil.size(), 1u);
  EXPECT_EQ(std::vector<std::string>(hdiutil[0].begin(), hdiutil[0].begin() + 6),
            (std::vector<std::string>{"makehybrid", "-iso", "-joliet", "-default-volume-name", "cidata", "-o"}));
  // The ISO that was built must be the one the VM was started with.
  EXPECT_EQ(hdiutil[0][6], lume[0][5]);

  const auto ssh = vm_tools.tools().calls("ssh");
  ASSERT_EQ(ssh.size(), 1u);
  // BatchMode keeps ssh from waiting at a prompt, and two unanswered probes 15 seconds apart end a
  // dead session after about 30 seconds. The head is 15 arguments long: two for the key, twelve
  // for six options and a last "-o", whose value is checked separately because its path changes
  // with each seed.
  const std::vector<std::string> expected_head = {"-i", (ssh_dir() / "id_ed25519").string(),
                                                  "-o", "IdentitiesOnly=yes",
                                                  "-o", "BatchMode=yes",
                                                  "-o", "ConnectTimeout=5",
                                                  "-o", "ServerAliveInterval=15",
                                                  "-o", "ServerAliveCountMax=2",
                                                  "-o", "StrictHostKeyChecking=accept-new",
                                                  "-o"};
  ASSERT_EQ(ssh[0].size(), expected_head.size() + 3);
  EXPECT_EQ(std::vector<std::string>(ssh[0].begin(), ssh[0].begin() + 15), expected_head);
  EXPECT_TRUE(ssh[0][15].starts_with("UserKnownHostsFile=" + (ssh_dir() / ".seed-").string())) << ssh[0][15];
  EXPECT_EQ(ssh[0][16], "lume@127.0.0.1");
  EXPECT_EQ(ssh[0][17], std::string(kGuestGeneralisationScript));
  // Pins the script's length, so an edit to the script has to change this number too.
  EXPECT_EQ(kGuestGeneralisationScript.size(), 527u);

  EXPECT_TRUE(seeds_left().empty());
  // The key's mode matters to more than privacy: ssh refuses a private key that others can read.
  EXPECT_EQ(test_support::mode_of(ssh_dir()), 0700u);
  EXPECT_EQ(test_support::mode_of(ssh_dir() / "id_ed25519"), 0600u);
}

TEST_F(InitialisationTest, EachInitialisationMeetsTheGuestWithAFreshKnownHostsFile) {
  vm_tools.ip_when_running(kTemplate, "127.0.0.1");
  ASSERT_TRUE(initialise());
  // Seed names contain the clock's nanoseconds. The fake clock does not move by itself here, so
  // without this step both runs could end up with the same name.
  clock.advance(std::chrono::nanoseconds(1));
  ASSERT_TRUE(initialise());
  const auto ssh = vm_tools.tools().calls("ssh");
  ASSERT_EQ(ssh.size(), 2u);
  EXPECT_NE(ssh[0][15], ssh[1][15]);
  for (const auto& call : ssh) EXPECT_FALSE(fs::exists(call[15].substr(std::string("UserKnownHostsFile=").size())));
  // A file shared between runs would keep the first guest's host key, and accept-new refuses a
  // host whose key has changed.
  EXPECT_FALSE(fs::exists(ssh_dir() / "known_hosts"));
  EXPECT_EQ(vm_tools.keygen_calls().size(), 1u);  // the key pair is made once and reused
}

TEST_F(InitialisationTest, CandidatesComeFromLumeThenArpThenTheNewestLease) {
  vm_tools.ip_when_running(kTemplate, "127.0.0.9");
  vm_tools.tools().answer("arp",
                          "? (127.0.0.9) at 2e:cd:5:6f:a1:3 on bridge100\n"
                          "? (127.0.0.3) at 2e:cd:5:6f:a1:3 on bridge100\n"
                          "? (127.0.0.8) at 11:22:33:44:55:66 on bridge100\n");
  test_support::write_text(root() / "var" / "db" / "dhcpd_leases",
                           "{\n ip_address=127.0.0.4\n hw_address=1,2e:cd:5:6f:a1:3\n lease=0x65\n}\n"
                           "{\n ip_address=127.0.0.5\n hw_address=1,2e:cd:5:6f:a1:3\n lease=0x66\n}\n");
  ssh_accepts_only("127.0.0.4");
  ASSERT_TRUE(initialise());
  EXPECT_EQ(ssh_hosts(),
            (std::vector<std::string>{"lume@127.0.0.9", "lume@127.0.0.3", "lume@127.0.0.5", "lume@127.0.0.4"}));
  // The options list the whole table with numeric addresses, which the parser needs.
  EXPECT_EQ(vm_tools.tools().calls("arp").front(), std::vector<std::string>{"-an"});
}

TEST_F(InitialisationTest, UnreachableGuestWithLocalNetworkOffTimesOutAfterFiveMinutes) {
  // Hides the fixture's port for this test, so that connecting to the guest fails.
  ScopedSshPort nothing(closed_port());
  // The sender's "host unreachable" is what turns the timeout message into the one about Local
  // Network access.
  local_network::ScopedSender blocked(
      [](int, std::span<const std::uint8_t>, const sockaddr_in&) { return EHOSTUNREACH; });
  vm_tools.ip_when_running(kTemplate, "127.0.0.1");
  const auto done = initialise();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(),
            "Linux VM did not complete host-specific initialization: macOS Local Network access for Vantor Host is off "
            "(System Settings \u203a Privacy & Security \u203a Local Network)");
  // No login is attempted while the guest's port does not accept a connection.
  EXPECT_TRUE(vm_tools.tools().calls("ssh").empty());
  const auto sleeps = clock.sleeps();
  // 150 pauses of two seconds make the 300 seconds of the time limit.
  EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), std::chrono::seconds(2)), 150);
  EXPECT_FALSE((*read_install_record(template_dir()))->initialized);
  // Giving up does not leave the VM running: it is still stopped and the seed removed.
  const auto verbs = vm_tools.lume_verbs();
  EXPECT_NE(std::find(verbs.begin(), verbs.end(), "stop"), verbs.end());
  EXPECT_TRUE(seeds_left().empty());
}

TEST_F(InitialisationTest, FailedLoginsKeepTheirErrorForTheTimeoutMessage) {
  vm_tools.ip_when_running(kTemplate, "127.0.0.1");
  // No candidate is called "nobody", so each login is refused. Of the 400 characters of error
  // text, the message keeps the first 300.
  ssh_accepts_only("nobody", std::string(400, 'e'));
  const auto done = initialise();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "Linux VM did not complete host-specific initialization: " + std::string(300, 'e'));
  // One candidate and 150 rounds give 150 logins; a refused login does not end the wait early.
  EXPECT_EQ(ssh_hosts().size(), 150u);
  EXPECT_FALSE(record.initialized);
}

TEST_F(InitialisationTest, BootAndStopFailuresAreJoined) {
  vm_tools.lume_fails(kTemplate, "run", 1, "  no display available \n");
  // pgrep answers 0 for a match and 1 for none. With 3 it remains unknown whether the process is
  // gone, so the stop fails too, and its error follows the trimmed boot error after a semicolon.
  vm_tools.pgrep_status(3);
  EXPECT_EQ(initialise().error(),
            "start Linux VM initialization: no display available; Could not verify Ubuntu's temporary VM process has "
            "exited; its files were kept safe");
  EXPECT_TRUE(vm_tools.tools().calls("ssh").empty());
}

TEST_F(InitialisationTest, AStopThatNeverSettlesFailsAfterAMinuteWithTheRecordAlreadyInitialised) {
  vm_tools.ip_when_running(kTemplate, "127.0.0.1");
  vm_tools.stop_lingers(kTemplate);
  EXPECT_EQ(initialise().error(),
            "Ubuntu setup did not reach a stopped state. Its files were kept safe; retry setup to finish.");
  // The record is saved after the login and before the stop, so a failed stop does not undo it.
  EXPECT_TRUE((*read_install_record(template_dir()))->initialized);
  const auto sleeps = clock.sleeps();
  // Sixty pauses of a second are the full minute; a VM that is gone at the last look needs only
  // 59.
  EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), std::chrono::seconds(1)), 60);
}

TEST_F(InitialisationTest, StopRules) {
  vm_tools.vm_status(kTemplate, "stopped");
  EXPECT_TRUE(stop_template(lume_at_home(), kTemplate));
  EXPECT_EQ(vm_tools.lume_verbs(), std::vector<std::string>{"get"});  // already stopped: no stop command

  // No run process, but Lume does not say "stopped": the wait goes on until its deadline.
  vm_tools.lume_get_prints(kTemplate, R"({"status":"running"})");
  EXPECT_EQ(template_stopped(lume_at_home(), kTemplate), false);
  EXPECT_EQ(stop_template(lume_at_home(), kTemplate).error(),
            "Ubuntu setup did not reach a stopped state. Its files were kept safe; retry setup to finish.");
  // A stop command that fails has its own message, different from that of a wait that ran out.
  vm_tools.lume_fails(kTemplate, "stop", 1);
  EXPECT_EQ(stop_template(lume_at_home(), kTemplate).error(),
            "Ubuntu setup could not stop its temporary VM. Its files were kept safe; retry setup to finish.");
}

TEST_F(InitialisationTest, SshIdentityIsMadeOnceAndChecked) {
  auto key = ensure_host_ssh_identity(ssh_dir());
  ASSERT_TRUE(key) << key.error();
  EXPECT_TRUE(key->starts_with("ssh-ed25519 AAAA"));
  EXPECT_EQ(vm_tools.keygen_calls().front(),
            (std::vector<std::string>{"-q", "-t", "ed25519", "-N", "", "-C", "vantor-host-linux", "-f",
                                      (ssh_dir() / "id_ed25519").string()}));
  ASSERT_TRUE(ensure_host_ssh_identity(ssh_dir()));
  EXPECT_EQ(vm_tools.keygen_calls().size(), 1u);

  // Only the public half is missing, so it is derived again from the private key with -y. A new
  // pair would no longer match guests that hold the old key.
  fs::remove(ssh_dir() / "id_ed25519.pub");
  ASSERT_TRUE(ensure_host_ssh_identity(ssh_dir()));
  EXPECT_EQ(vm_tools.keygen_calls().back(),
            (std::vector<std::string>{"-y", "-f", (ssh_dir() / "id_ed25519").string()}));

  // Refused are another key type, a line that is too long, a character outside ASCII and a
  // carriage return inside the line. "ssh-ed25519 " has 12 characters, so 1013 more make 1025.
  for (const std::string& line : {std::string("ssh-rsa AAAAB3NzaC1yc2E host"), "ssh-ed25519 " + std::string(1013, 'A'),
                                  std::string("ssh-ed25519 AAAA\u00e9"), std::string("ssh-ed25519 A\rB")}) {
    test_support::write_text(ssh_dir() / "id_ed25519.pub", line);
    EXPECT_EQ(ensure_host_ssh_identity(ssh_dir()).error(), "Linux VM public key is invalid") << line;
  }
  // 12 and 1012 characters make 1024, the longest line accepted; the newline at the end does not
  // count.
  test_support::write_text(ssh_dir() / "id_ed25519.pub", "ssh-ed25519 " + std::string(1012, 'A') + "\n");
  EXPECT_TRUE(ensure_host_ssh_identity(ssh_dir()));

  // The public file alone is not enough: without the private key a new pair has to be made, and
  // here that fails.
  fs::remove(ssh_dir() / "id_ed25519");
  vm_tools.keygen_fails(1);
  EXPECT_EQ(ensure_host_ssh_identity(ssh_dir()).error(), "could not create the Linux VM SSH identity");
}

TEST_F(InitialisationTest, SeedKeepsAHostileKeyCommentOneText) {
  fs::create_directories(ssh_dir());
  // The colon, hash, quotes and backslash all have a meaning in YAML. Unquoted, the comment would
  // be cut or read as structure, so the key is written as one double-quoted text with its quotes
  // and backslash escaped.
  const std::string key = R"(ssh-ed25519 AAAAC3Nza owner: admin # "quoted" \ end)";
  auto seed = write_cloud_init_seed_at(ssh_dir(), key);
  ASSERT_TRUE(seed) << seed.error();
  const std::string user_data = test_support::read_text(seed->folder / "user-data");
  EXPECT_NE(user_data.find(
                "    ssh_authorized_keys:\n      - \"ssh-ed25519 AAAAC3Nza owner: admin # \\\"quoted\\\" \\\\ end\"\n"),
            std::string::npos)
      << user_data;
  // cloud-init recognises this format by its first line, so nothing may come before it.
  EXPECT_TRUE(user_data.starts_with("#cloud-config\nusers:\n  - default\n  - name: lume\n"));
  EXPECT_TRUE(user_data.ends_with("  - [systemctl, enable, --now, ssh.service]\n"));
  // The nanoseconds make the instance id new for each seed, and cloud-init runs its per-instance
  // steps again when that id changes.
  EXPECT_EQ(test_support::read_text(seed->folder / "meta-data"),
            "instance-id: vantor-host-" + seed->nanos + "\nlocal-hostname: vantor-template\n");
  // The guest identifies itself to DHCP by its hardware address, which is what the lease lookup
  // searches for.
  EXPECT_EQ(test_support::read_text(seed->folder / "network-config"),
            "version: 2\nethernets:\n  vantor:\n    match:\n      name: \"en*\"\n    dhcp4: true\n"
            "    dhcp-identifier: mac\n");
  EXPECT_EQ(seed->folder.filename(), ".seed-" + std::to_string(::getpid()) + "-" + seed->nanos);
  const fs::path folder = seed->folder;
  // Overwriting the result destroys the seed it held, and that removes the folder. The path was
  // copied beforehand for this reason.
  seed = fail("gone");
  EXPECT_FALSE(fs::exists(folder));

  // A failed ISO step must clean up as well: the folder is already written when hdiutil runs, and
  // no seed is returned that could remove it later.
  vm_tools.tools().answer("hdiutil", "", 1, "hdiutil: create failed - no space\n");
  EXPECT_EQ(write_cloud_init_seed_at(ssh_dir(), key).error(),
            "create Linux VM cloud-init ISO: hdiutil: create failed - no space");
  EXPECT_TRUE(seeds_left().empty());
}

}  // namespace
}  // namespace vm_test
