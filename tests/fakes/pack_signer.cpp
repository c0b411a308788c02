/*
 * Runs the minisign program to make a key pair in a temporary directory and to sign files with it.
 * The constructor writes both key files there; sign stores its bytes beside them and hands over to
 * sign_file, which reads back the signature minisign wrote. A run that cannot start or fails ends
 * in std::runtime_error from run_minisign.
 */
#include "tests/fakes/pack_signer.h"

#include <atomic>
#include <stdexcept>

#include "common/process.h"

namespace fakes {
namespace {

std::string run_minisign(const std::vector<std::string>& argv) {
  auto out = process::run(argv, {.stdin_data = std::string("\n\n")});
  if (!out) throw std::runtime_error("minisign could not start: " + out.error());
  if (!out->success()) throw std::runtime_error("minisign failed: " + out->err);
  return out->out;
}

}  // namespace

PackSigner::PackSigner() {
  const auto pk = dir_.path() / "key.pub";
  const auto sk = dir_.path() / "key.sec";
  // -W: a secret key without a password, so signing asks nothing.
  run_minisign({"minisign", "-G", "-W", "-p", pk.string(), "-s", sk.string()});
  const std::string text = test_support::read_text(pk);
  const auto newline = text.find('\n');
  if (newline == std::string::npos) throw std::runtime_error("minisign wrote no key line");
  // The key is what follows the first line; the line ends after it are stripped next.
  key_line_ = text.substr(newline + 1);
  while (!key_line_.empty() && (key_line_.back() == '\n' || key_line_.back() == '\r')) key_line_.pop_back();
}

std::string PackSigner::sign_file(const std::filesystem::path& file, std::string_view trusted_comment,
                                  bool legacy) const {
  // Shared by all signers of the process and atomic, so parallel calls write to different files:
  // sig-0.minisig, then sig-1.minisig.
  static std::atomic<unsigned> counter{0};
  const auto sig = dir_.path() / ("sig-" + std::to_string(counter++) + ".minisig");
  std::vector<std::string> argv = {
      "minisign", "-S",         "-s", (dir_.path() / "key.sec").string(), "-m", file.string(),
      "-x",       sig.string(), "-t", std::string(trusted_comment)};
  if (legacy) argv.push_back("-l");
  run_minisign(argv);
  return test_support::read_text(sig);
}

std::string PackSigner::sign(std::string_view bytes, std::string_view trusted_comment, bool legacy) const {
  static std::atomic<unsigned> counter{0};
  const auto file = dir_.path() / ("data-" + std::to_string(counter++));
  test_support::write_text(file, bytes);
  return sign_file(file, trusted_comment, legacy);
}

}  // namespace fakes
