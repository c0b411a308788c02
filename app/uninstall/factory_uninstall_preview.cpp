/*
 * Gathers what removing the host would affect on this Mac and decides whether that may begin.
 * preview() reads its facts one after another under a shared deadline: sign-in, stored host id,
 * the computers, roster names, Cell status and ownership. Later reads depend on earlier ones, so
 * the session and the host id are settled first. The collected facts then go to readiness(), which
 * does no reading of its own and picks one verdict with its message. Many failed reads shrink to
 * an empty or absent value, but unknown ownership is carried as a value of its own so that it
 * blocks removal.
 */
#include "app/uninstall/factory_uninstall_preview.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "app/cell/cell_setup.h"
#include "app/coordinator/coordinator.h"
#include "app/foundation/host_config.h"
#include "app/foundation/install_cleanup.h"
#include "app/foundation/managed.h"
#include "app/host_service/host_controls_commands.h"
#include "app/network/guest_network.h"
#include "app/network/private_network.h"
#include "app/uninstall/factory_uninstall.h"
#include "app/uninstall/factory_uninstall_cell.h"
#include "common/env.h"
#include "common/http.h"
#include "common/json_fields.h"
#include "common/text.h"

namespace factory_uninstall {
namespace {

namespace fs = std::filesystem;

// A host service that accepts and never answers must not hold the preview, nor the uninstall run
// that computes it under the uninstall lock.
seam::Slot<std::chrono::milliseconds>& host_service_limit() {
  // Allocated once and never deleted, so the reference stays valid even for code that still runs
  // while static objects are being destroyed at exit.
  static auto& slot = *new seam::Slot<std::chrono::milliseconds>(kHostServiceReadLimit);
  return slot;
}

// Paths are raw bytes, and the JSON library by default throws on invalid UTF-8 when it serializes,
// so a path is converted before it enters the preview.
std::string display(const fs::path& path) { return text::utf8_lossy(path.string()); }

using json_fields::Field;

// A name the roster does not give, and a request not asked, are written as null.
constexpr auto kAgentRow =
    json_fields::record(Field{"name", &UninstallAgent::name}, Field{"running", &UninstallAgent::running});

// This table is what ties the struct to its JSON keys. A member added to FactoryUninstallPreview
// also needs an entry here, or it stays out of the output.
constexpr auto kPreviewRecord = json_fields::record(
    Field{"supported", &FactoryUninstallPreview::supported}, Field{"ready", &FactoryUninstallPreview::ready},
    Field{"confirmationPhrase", &FactoryUninstallPreview::confirmation_phrase},
    Field{"signedIn", &FactoryUninstallPreview::signed_in}, Field{"enrolled", &FactoryUninstallPreview::enrolled},
    Field{"vmCount", &FactoryUninstallPreview::vm_count},
    Field{"runningVmCount", &FactoryUninstallPreview::running_vm_count},
    Field{"agents", &FactoryUninstallPreview::agents}, Field{"templateCount", &FactoryUninstallPreview::template_count},
    Field{"otherComputerCount", &FactoryUninstallPreview::other_computer_count},
    Field{"memorySaved", &FactoryUninstallPreview::memory_saved},
    Field{"cellConfigured", &FactoryUninstallPreview::cell_configured},
    Field{"cellPhase", &FactoryUninstallPreview::cell_phase}, Field{"detail", &FactoryUninstallPreview::detail},
    Field{"removalTargets", &FactoryUninstallPreview::removal_targets},
    Field{"privateNetworkInstalled", &FactoryUninstallPreview::private_network_installed},
    Field{"guestNetworkInstalled", &FactoryUninstallPreview::guest_network_installed},
    Field{"systemRemovalTargets", &FactoryUninstallPreview::system_removal_targets},
    Field{"registrationRejected", &FactoryUninstallPreview::registration_rejected},
    Field{"unsavedComputerCount", &FactoryUninstallPreview::unsaved_computer_count},
    Field{"unsavedConfirmationRequired", &FactoryUninstallPreview::unsaved_confirmation_required},
    Field{"companyComputer", &FactoryUninstallPreview::company_computer},
    Field{"uninstallAllowed", &FactoryUninstallPreview::uninstall_allowed},
    Field{"uninstallRequest", &FactoryUninstallPreview::uninstall_request});

}  // namespace

// The unnamed pointer is a tag that carries a type and no value: it selects this overload for
// UninstallAgent and so links the elements of `agents` to their row table.
static constexpr const auto& json_table(const UninstallAgent*) { return kAgentRow; }

nlohmann::ordered_json FactoryUninstallPreview::to_json() const { return json_fields::write(*this, kPreviewRecord); }

// The first matching check decides, so the order is part of the rule. Unknown ownership has to be
// tested before anything reads company_computer, which is false in that case too. For example, a
// personal Mac that is enrolled, signed out and not rejected falls through to "Sign in first so
// Vantor can save your Agents' memory"; with registration_rejected set, the same Mac is ready.
Readiness readiness(const ReadinessInputs& in) {
  if (!in.uninstall_allowed) return {false, "Your company doesn't allow removing Vantor Host from this computer."};
  // Stands ahead of the registration checks, so a signed-out Mac with Cell data to back up is held
  // here even when its registration was rejected.
  if (in.cell_data_needs_backup && !in.signed_in) {
    return {false, "Sign in first so Vantor can safely back up the workspace data kept on this Mac."};
  }
  // Each names what tells in that state: the account's host list (sign-in needs a host id to look
  // up; it tells for any computer), the host service's company enrollment (it tells only for a
  // company computer: on a personal one, signed out, sign-in is asked next anyway), or no
  // registration at all. A service that answered without saying already runs: starting it again
  // changes nothing, a fresh start of the Mac may.
  const bool silent = in.ownership_unknown == OwnershipUnknown::service_not_answering;
  // A refused settings file yields no host id, so signing in could not settle ownership through
  // the account's host list. That is why these two messages do not suggest it.
  if (in.ownership_unknown != OwnershipUnknown::no && in.settings_refusal) {
    if (silent) {
      return {false, fmt::format("{} With the Host background service not answering either, Vantor can't tell "
                                 "whether this Mac belongs to a company, which decides who approves removing it. "
                                 "Forget the old registration, or start or reinstall the Host background service, "
                                 "then try again.",
                                 *in.settings_refusal)};
    }
    return {false, fmt::format("{} The Host background service answered without saying either, so Vantor can't "
                               "tell whether this Mac belongs to a company, which decides who approves removing it. "
                               "Forget the old registration, or restart this Mac so that the Host background "
                               "service starts afresh, then try again.",
                               *in.settings_refusal)};
  }
  if (in.ownership_unknown != OwnershipUnknown::no && !in.signed_in) {
    if (silent) {
      return {false,
              "Vantor can't tell whether this Mac belongs to a company, which decides who approves removing it. Sign "
              "in, then try again. On a company computer, starting or reinstalling the Host background service works "
              "too: it knows your company's enrollment."};
    }
    return {false,
            "Vantor can't tell whether this Mac belongs to a company, which decides who approves removing it: the "
            "Host background service answered without saying. Sign in, then try again."};
  }
  // What is left here is a signed-in Mac whose account gave no ownership, so the advice turns to
  // the host service alone.
  if (in.ownership_unknown != OwnershipUnknown::no) {
    if (silent) {
      return {false,
              "Vantor can't tell whether this Mac belongs to a company, which decides who approves removing it: your "
              "account doesn't say, and the Host background service isn't answering. Start or reinstall the Host "
              "background service, then try again."};
    }
    return {false,
            "Vantor can't tell whether this Mac belongs to a company, which decides who approves removing it: your "
            "account doesn't say, and the Host background service answered without saying. Try again in a moment, "
            "or restart this Mac so that the Host background service starts afresh."};
  }
  // From here on ownership is known, or was not asked because there is no accepted registration,
  // so a false company_computer can be treated as personal.
  if (in.settings_refusal) {
    // A company's Admin approves removal, and this Mac cannot ask without its registration.
    if (in.company_computer) return {false, *in.settings_refusal};
    // Returns ahead of the sign-in check: without a readable host id there is no host for a
    // signed-in account to pause.
    return {true, fmt::format("{} Uninstalling removes it with the rest, without pausing the Agents here first; "
                              "Vantor keeps a registration it held until you remove this Mac in Vantor Console.",
                              *in.settings_refusal)};
  }
  // Comes before the sign-in check because the request to the Admins is made with the host key and
  // not with a session. A company computer can therefore be ready while signed out.
  if (in.company_computer && in.host_key_present) {
    return {true, "This is a company computer, so an Admin in your workspace approves removing Vantor Host first."};
  }
  if (in.company_computer)
    return {false, "This Mac's saved registration is incomplete, so it can't ask to be removed."};
  // A rejected registration is let through to the next case, since the coordinator no longer
  // accepts it and signing in is not demanded for it.
  if (in.enrolled && !in.signed_in && !in.registration_rejected) {
    return {false, "Sign in first so Vantor can save your Agents' memory and pause them."};
  }
  if (in.registration_rejected) {
    return {true,
            "Vantor no longer accepts this Mac's registration. It was removed from its account, or an "
            "administrator paused it."};
  }
  // Also reached by a Mac that was never enrolled, signed in or not.
  return {true, "Ready to back up local Cell data, park agents, and remove all Host-managed components."};
}

// Keeps a name only when it tells the reader something new. With the agent name "scout", a display
// name of " Scout " is trimmed, matches apart from case and is dropped, while "Scout Two" is
// stored under "scout". Names that differ only in case share a key, and the later row wins.
std::map<std::string, std::string> roster_display_names(const coordinator::Roster& roster) {
  std::map<std::string, std::string> names;
  for (const auto& agent : roster) {
    if (!agent.display_name) continue;
    const std::string shown(text::trim(*agent.display_name));
    if (shown.empty() || text::ascii_lower(shown) == text::ascii_lower(text::trim(agent.name))) continue;
    names[text::ascii_lower(agent.name)] = shown;
  }
  return names;
}

// Puts each computer in exactly one group. With host id "h1", a template, a managed computer
// without an owner and a managed one owned by "h2" give one template, one Agent and one other
// computer. Without a host id, only managed computers that name no owner count as Agents.
UninstallInventory uninstall_inventory(const std::vector<host_daemon::Vm>& vms,
                                       const std::optional<std::string>& host_id,
                                       const std::map<std::string, std::string>& display_names) {
  UninstallInventory inventory;
  for (const auto& vm : vms) {
    // Tested first, so a computer matched here is a template even when it is also managed by this
    // host.
    if (vm.role == "template" || vm.name == "quorl-golden") {
      ++inventory.template_count;
    } else if (vm.managed && (!vm.owner_host_id || (host_id && *vm.owner_host_id == *host_id))) {
      UninstallAgent agent{.running = vm.vm_state == "running"};
      if (vm.agent_name) {
        // The lookup lower-cases the name just as roster_display_names does for its keys. Without
        // a match the name stays unset and the Agent is still listed.
        if (auto it = display_names.find(text::ascii_lower(*vm.agent_name)); it != display_names.end()) {
          agent.name = it->second;
        }
      }
      inventory.agents.push_back(std::move(agent));
    } else {
      ++inventory.other_computer_count;
    }
  }
  return inventory;
}

bool uninstall_allowed() {
  // Unreadable controls do not forbid: they fall back to the stored ones, whose default allows; a
  // refused settings file forbids nothing either.
  if (const auto controls = host_controls_commands::host_controls_within(host_service_limit().get());
      controls && !controls->uninstallAllowed)
    return false;
  // Reached when the controls allow removal or gave no value, so the managed settings can still
  // forbid what the controls permit.
  return managed::load().allow_uninstall;
}

// An ownership given by the coordinator is final, in either direction: "workspace" means company
// and any other value means not. A failed host list, a host absent from it or one without an
// ownership is no error here; the question passes on to the host service.
std::expected<bool, OwnershipUnknown> is_company_computer(const std::optional<std::string>& session,
                                                          const std::optional<std::string>& host_id) {
  if (session && host_id) {
    if (auto hosts = coordinator::my_hosts(coordinator::base(), *session)) {
      for (const auto& host : *hosts) {
        if (host.host_id != *host_id) continue;
        if (host.ownership) return *host.ownership == "workspace";
        break;
      }
    }
  }
  const auto enrollment = host_daemon::read_enrollment(host_service_limit().get());
  if (!enrollment) {
    return std::unexpected(enrollment.error().answered ? OwnershipUnknown::service_could_not_say
                                                       : OwnershipUnknown::service_not_answering);
  }
  // A successful read that holds no enrollment is a definite no, unlike a failed read. A record
  // counts only when it is approved and names its source, so a pending enrollment does not make
  // this a company computer.
  return *enrollment && (*enrollment)->state == "approved" && !(*enrollment)->source.empty();
}

// A missing host key, a failed call and a reply without a request state all come back as nullopt,
// so callers cannot read an absent value as proof that no request exists.
std::optional<std::string> company_request_state(const std::string& host_id) {
  const auto key = host_config::current_host_key();
  if (!key) return std::nullopt;
  const auto reply = coordinator::uninstall_request_call(coordinator::base(), host_id, *key, std::nullopt);
  if (const auto* state = std::get_if<coordinator::uninstall_reply::RequestState>(&reply)) return state->state;
  return std::nullopt;
}

Result<FactoryUninstallPreview> preview() {
  // Declared before the first read and alive until return, so it bounds the sum of the steps as
  // well as the limits that single calls carry.
  const http::ScopedDeadline whole_preview(kPreviewLimit);
  auto home = validated_home();
  if (!home) return fail(std::move(home.error()));
  const std::string base = coordinator::base();
  FactoryUninstallPreview p;

  auto session = coordinator::load_session(base);
  // Only an explicit refusal drops the session. Any other failure, such as an unreachable
  // coordinator, keeps it, so being offline does not make the Mac look signed out.
  if (session) {
    auto me = coordinator::try_me(base, *session);
    if (!me && me.error().kind == coordinator::QueryFailure::Kind::SessionNotAccepted) session.reset();
  }
  p.signed_in = session.has_value();
  // A refused settings file may hold a live registration that removal can neither pause nor take
  // out of the coordinator: the verdict says so, and the computers here count as unsaved.
  auto stored = host_config::read_host_id();
  // One result holds three states: an id, no id, or a refused file. The last two both leave
  // `enrolled` false, so the refusal is kept separately for the verdict.
  const auto settings_refusal = stored ? std::nullopt : std::optional<std::string>(std::move(stored.error()));
  const auto host_id = stored ? std::move(*stored) : std::nullopt;
  p.enrolled = host_id.has_value();

  auto listed = host_daemon::vms(host_service_limit().get());
  // A failed list is treated as an empty one, so the counts below become zero and the preview
  // continues.
  const std::vector<host_daemon::Vm> vms = listed ? std::move(*listed) : std::vector<host_daemon::Vm>{};
  p.vm_count = vms.size();

  std::map<std::string, std::string> names;
  std::vector<std::string> labels;
  for (const auto& vm : vms) {
    if (vm.agent_name) labels.push_back(*vm.agent_name);
  }
  // Names are decoration: without a session, without labels or after a failed roster call the map
  // stays empty and the Agents appear unnamed.
  if (session && !labels.empty()) {
    if (auto roster = coordinator::list_agents_for_labels(base, *session, labels, kCoordinatorReadLimit)) {
      names = roster_display_names(*roster);
    }
  }
  auto inventory = uninstall_inventory(vms, host_id, names);
  p.agents = std::move(inventory.agents);
  p.template_count = inventory.template_count;
  p.other_computer_count = inventory.other_computer_count;
  // Counts across all listed computers, templates and other computers included, so the total can
  // exceed the number of running Agents.
  for (const auto& vm : vms) {
    if (vm.vm_state == "running") ++p.running_vm_count;
  }

  auto cell = cell_setup::current_status();
  if (!cell) return fail(std::move(cell.error()));
  p.cell_configured = cell->configured;
  p.cell_phase = cell->phase;
  // Names the phases that need no backup instead of those that do, so a configured Cell in an
  // unfamiliar phase errs towards asking for one.
  const bool cell_needs_backup = cell->configured && cell->phase != "not_configured" && cell->phase != "managed";

  // Asked only when signed out. It passes 1 where the uninstall run passes 2 before forgetting the
  // registration, as this answer shapes the preview and deletes nothing.
  if (p.enrolled && !p.signed_in) {
    p.registration_rejected = coordinator::stored_host_registration_rejected(base, *host_id, 1);
  }
  p.uninstall_allowed = uninstall_allowed();
  const bool refused = settings_refusal.has_value();
  OwnershipUnknown ownership_unknown = OwnershipUnknown::no;
  if ((p.enrolled && !p.registration_rejected) || refused) {
    // Unknown is never taken for personal: that would remove a company computer unapproved. The
    // verdict holds the removal and says what would tell.
    const auto company = is_company_computer(session, host_id);
    if (!company) ownership_unknown = company.error();
    p.company_computer = company.value_or(false);
  }
  const bool host_key_present = host_config::current_host_key().has_value();
  const auto verdict = readiness({.uninstall_allowed = p.uninstall_allowed,
                                  .cell_data_needs_backup = cell_needs_backup,
                                  .company_computer = p.company_computer,
                                  .host_key_present = host_key_present,
                                  .enrolled = p.enrolled,
                                  .signed_in = p.signed_in,
                                  .registration_rejected = p.registration_rejected,
                                  .settings_refusal = settings_refusal,
                                  .ownership_unknown = ownership_unknown});
  p.ready = verdict.ready;
  p.detail = verdict.detail;
  // For a company computer, `ready` implies that the host key was present, and `enrolled` makes
  // the dereference valid. Nothing is asked when removal could not start anyway.
  if (p.enrolled && p.ready && p.company_computer) p.uninstall_request = company_request_state(*host_id);

  // Covers personal computers whose Agents cannot be paused through an account. An enrolled,
  // signed-out Mac with two Agents and one other computer needs confirmation for three; templates
  // are not counted. Company computers are left out because their Agents are parked after the
  // Admin's approval.
  p.unsaved_confirmation_required = ((p.enrolled && !p.signed_in) || refused) && !p.company_computer;
  if (p.unsaved_confirmation_required) p.unsaved_computer_count = p.agents.size() + p.other_computer_count;

  // On a company computer saving is part of the approved removal, so no session is needed. On a
  // personal one it depends on the account being able to read this host now, and it stays false
  // when there are no Agents.
  if (p.enrolled && !p.registration_rejected) {
    if (p.company_computer) {
      p.memory_saved = true;
    } else if (session && !p.agents.empty()) {
      p.memory_saved = coordinator::host_detail(base, *session, *host_id, kCoordinatorReadLimit).has_value();
    }
  }

  p.private_network_installed = private_network::macos_wellmere_present();
  p.guest_network_installed = guest_network::present();

  for (const auto& target : removal_targets(home->home)) p.removal_targets.push_back(display(target));
  for (const auto& target : app_owned_targets_for(home->home)) p.removal_targets.push_back(display(target));
  struct stat info {};
  // The owner's id comes from the home folder itself. If stat fails, the legacy backups are left
  // off the list and the preview goes on.
  if (::stat(home->home.c_str(), &info) == 0) {
    for (const auto& copy : install_cleanup::legacy_host_backups(home->home, env::system_path("/Users/Shared"),
                                                                 info.st_uid, /*include_trash=*/true)) {
      p.removal_targets.push_back(display(copy));
    }
  }
  // Depends on the two network flags set above, so it has to follow them.
  p.system_removal_targets = system_removal_targets(p.private_network_installed, p.guest_network_installed);
  return p;
}

Result<nlohmann::ordered_json> factory_uninstall_preview() {
  auto computed = preview();
  if (!computed) return fail(std::move(computed.error()));
  return computed->to_json();
}

ScopedHostServiceLimit::ScopedHostServiceLimit(std::chrono::milliseconds limit) : Scoped(host_service_limit(), limit) {}

}  // namespace factory_uninstall
