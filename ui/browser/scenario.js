// A small computer for the mock bridge: commands change the state they change on the real back
// end, and the reads answer from that state, so a test can follow a chain of steps past its first
// one. Plain script (no imports), injected before mock-bridge.js.
//
// options: {
//   status, controls, vms, environments, image, permissions, software, guestNetwork,
//       the state at the start (each optional; status and controls are whole records),
//   account: { email, role }      what sign-in records (email may be null),
//   hostId                          what enrollment gives (default "host_7f3a"),
//   agent: { name, displayName }    the Agent that creation names,
//   localNetwork                    the answer of `local_network_access` (default "allowed"),
//   hostListFails                   the account's host list cannot be read: a registered host's
//                                   `enrollment` reads "unknown",
//   engine: { version, approved }   what the engine install leaves (default "0.5.3", approved),
//   pauseMs                         pausing this computer's Agent takes this long (the park call
//                                   answers "parking"); null for a pause that never settles; absent
//                                   for one that is over at once,
//   preflight                       the reply of `linux_host_preflight`,
//   work: { command: { ms, answerAfterMs, failOnce } }
//       how long a long command runs: its change lands after `ms`, its reply after
//       `answerAfterMs` (default `ms`); `failOnce` makes the first call fail with that text
//       and change nothing.
// }
// The returned engine answers `handles(command)`, `invoke(command, args)` (a promise), and
// `state` (read by tests).
/* exported createVantorScenario -- called by mock-bridge.js */
function createVantorScenario(options, emit) {
  'use strict';
  options = options || {};
  var clone = function (value) {
    return value === undefined ? null : JSON.parse(JSON.stringify(value));
  };
  var state = {
    status: clone(options.status) || {},
    controls: clone(options.controls) || { hostAgentEnabled: false, hostAgentAccess: 'desktop', slotCapacity: 2 },
    vms: clone(options.vms) || [],
    environments: clone(options.environments) || {
      profiles: [{ guest_profile: 'ubuntu-26.04-arm64', installed: false, qualified: false, release: null, removable: false }],
    },
    image: clone(options.image) || { phase: 'idle', operation: '', receivedBytes: 0, totalBytes: 0, percent: 0, detail: '' },
    permissions: clone(options.permissions) || { helperPresent: true, granted: false, inputGranted: false, identity: null, detail: '' },
    software: clone(options.software) || { phase: 'idle', runtime_ready: false, detail: '' },
    guestNetwork: clone(options.guestNetwork) || { supported: false, installed: false, ok: false, lanAccess: true, appliedAt: null, detail: '' },
  };
  var account = options.account || { email: 'ada@example.com', role: 'owner' };
  var agent = options.agent || { name: 'ada-mac', displayName: 'Ada' };
  var work = options.work || {};
  var engine = options.engine || {};
  var failed = {};
  // The placement of this computer's Agent while it pauses: null before any pause.
  var placement = null;
  var hostNative = function (v) {
    return v.role === 'host-native';
  };

  // Runs a long command: `change` lands after the work's time, the reply after its answer time.
  var longRun = function (command, change, reply) {
    var w = work[command] || {};
    var ms = w.ms || 0;
    var answerAfter = w.answerAfterMs === undefined ? ms : w.answerAfterMs;
    if (w.failOnce && !failed[command]) {
      failed[command] = true;
      return new Promise(function (resolve, reject) {
        setTimeout(function () {
          reject(w.failOnce);
        }, answerAfter);
      });
    }
    setTimeout(change, ms);
    return new Promise(function (resolve) {
      setTimeout(function () {
        resolve(clone(reply()));
      }, Math.max(answerAfter, ms));
    });
  };

  var status = state.status;
  var IMAGE_STEPS = [
    { phase: 'download', percent: 40 },
    { phase: 'download', percent: 100 },
    { phase: 'preparing', percent: 100 },
  ];

  var handlers = {
    host_status: function () {
      return clone(status);
    },
    coordinator_sign_in: function () {
      status.signedIn = true;
      status.email = account.email;
      status.role = account.role;
      return clone(status);
    },
    enroll_host: function (args) {
      status.hostId = options.hostId || 'host_7f3a';
      status.enrollment = options.hostListFails ? 'unknown' : 'mine';
      status.ownership = options.hostListFails ? null : 'personal';
      var reply = { host_id: status.hostId, created: true, private_network_backend: 'wellmere' };
      if (args.attachNetwork) {
        status.networkConfigured = true;
        status.networkDeferred = false;
        status.networkState = null;
        if (args.protectHomeNetwork) {
          state.guestNetwork = Object.assign({}, state.guestNetwork, { installed: true, ok: true, lanAccess: false });
          reply.home_network_protection = 'installed';
        }
      } else if (args.deferNetworkForApproval) {
        status.networkDeferred = true;
        status.networkState = 'approval';
        reply.private_network = 'deferred';
        reply.state = 'approval';
      } else {
        status.networkConfigured = true;
      }
      return reply;
    },
    setup_install_lume: function () {
      return longRun(
        'setup_install_lume',
        function () {
          status.lumeReady = engine.approved !== false;
          status.lumeVersion = engine.version || '0.5.3';
        },
        function () {
          return 'Lume ' + (engine.version || '0.5.3') + ' installed.';
        },
      );
    },
    setup_install_daemon: function () {
      return longRun(
        'setup_install_daemon',
        function () {
          status.daemonRunning = true;
          status.serviceInstalled = true;
        },
        function () {
          return 'Host service installed.';
        },
      );
    },
    setup_environments: function () {
      return clone(state.environments);
    },
    setup_linux_environment_status: function () {
      return clone(state.image);
    },
    linux_image_download_bytes: function () {
      return 2500000000;
    },
    setup_install_linux_environment: function () {
      var w = work.setup_install_linux_environment || {};
      var step = (w.ms || 0) / (IMAGE_STEPS.length + 1);
      var failing = w.failOnce && !failed.setup_install_linux_environment;
      var move = function (patch) {
        state.image = Object.assign({}, state.image, patch);
        emit('setup://environment-progress', patch);
      };
      IMAGE_STEPS.forEach(function (s, i) {
        setTimeout(function () {
          move({ phase: s.phase, operation: 'install', percent: s.percent, receivedBytes: s.percent * 25000000, totalBytes: 2500000000 });
        }, step * i);
      });
      if (failing) {
        failed.setup_install_linux_environment = true;
        return new Promise(function (resolve, reject) {
          setTimeout(function () {
            state.image = Object.assign({}, state.image, { phase: 'error', detail: w.failOnce });
            reject(w.failOnce);
          }, w.ms || 0);
        });
      }
      return new Promise(function (resolve) {
        setTimeout(function () {
          state.image = Object.assign({}, state.image, { phase: 'done', detail: '' });
          state.environments.profiles.forEach(function (p) {
            if (p.guest_profile === 'ubuntu-26.04-arm64') {
              p.installed = true;
              p.qualified = true;
              p.release = '2026.04.1';
            }
          });
          resolve(clone(state.environments));
        }, w.ms || 0);
      });
    },
    host_controls: function () {
      return clone(state.controls);
    },
    update_host_controls: function (args) {
      var w = work.update_host_controls || {};
      if (w.failOnce && !failed.update_host_controls) {
        failed.update_host_controls = true;
        return Promise.reject(w.failOnce);
      }
      // Compare-and-set, as the back end does it.
      if (JSON.stringify(args.expectedControls) !== JSON.stringify(state.controls)) {
        return Promise.reject('Host controls changed since they were read.');
      }
      state.controls = clone(args.controls);
      return clone(state.controls);
    },
    host_agent_status: function () {
      return clone(state.software);
    },
    prepare_host_agent: function () {
      var w = work.prepare_host_agent || {};
      state.software = { phase: 'preparing', runtime_ready: false, detail: 'Installing the Agent runtime' };
      setTimeout(function () {
        state.software = { phase: 'ready', runtime_ready: true, detail: '' };
      }, w.ms || 0);
      return clone(state.software);
    },
    ensure_host_agent: function () {
      if (!state.controls.hostAgentEnabled) return { state: 'waiting_for_host', agent: null, computer: status.computerName || '' };
      var known = state.vms.some(function (v) {
        return v.agent_name === agent.name;
      });
      if (!known) {
        state.vms.push({
          name: 'host-native-' + agent.name,
          vm_state: 'running',
          agent_name: agent.name,
          agent_display_name: agent.displayName,
          guest_profile: 'host-native',
          vnc_url: null,
          error: null,
          activity: null,
          managed: true,
          owner_host_id: status.hostId,
          role: 'host-native',
          orphaned: null,
          verdict: 'placed',
          assigned_to_you: true,
          assigned_people: null,
        });
      }
      return { state: 'created', agent: agent.name, computer: status.computerName || '' };
    },
    park_host_agent: function () {
      var here = state.vms.filter(hostNative)[0];
      if (!('pauseMs' in options) || !here) {
        state.vms = state.vms.filter(function (v) {
          return !hostNative(v);
        });
        return { state: 'none', agent: null };
      }
      if (!placement) {
        placement = { desired_placement_kind: 'parked', placement_state: 'moving' };
        if (options.pauseMs !== null) {
          setTimeout(function () {
            placement.placement_state = 'settled';
            state.vms = state.vms.filter(function (v) {
              return !hostNative(v);
            });
          }, options.pauseMs);
        }
      }
      return { state: 'parking', agent: here.agent_name };
    },
    host_agent_physical: function () {
      return clone(placement);
    },
    list_vms: function () {
      return clone(state.vms);
    },
    glassport_status: function () {
      return clone(state.permissions);
    },
    glassport_request_permission: function () {
      state.permissions.granted = true;
      return clone(state.permissions);
    },
    glassport_request_input_permission: function () {
      state.permissions.inputGranted = true;
      return clone(state.permissions);
    },
    glassport_request_all_permissions: function () {
      state.permissions.granted = true;
      state.permissions.inputGranted = true;
      return clone(state.permissions);
    },
    local_network_access: function () {
      return options.localNetwork || 'allowed';
    },
    guest_network_status: function () {
      return clone(state.guestNetwork);
    },
    private_network_status: function () {
      return { installed: !!status.networkConfigured };
    },
    host_auth_state: function () {
      return null;
    },
    linux_host_preflight: function () {
      return clone(options.preflight);
    },
  };

  return {
    state: state,
    handles: function (command) {
      return Object.prototype.hasOwnProperty.call(handlers, command) && (command !== 'linux_host_preflight' || !!options.preflight);
    },
    invoke: function (command, args) {
      try {
        return Promise.resolve(handlers[command](args || {}));
      } catch (error) {
        return Promise.reject(String(error));
      }
    },
  };
}
