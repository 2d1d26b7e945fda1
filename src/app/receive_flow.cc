// `quorvale receive CODE`: find the sender (given address, local network,
// relays) and receive into the output directory, printing each step.
#include <memory>
#include <string>
#include <vector>

#include "app/actions.h"
#include "app/flows.h"
#include "base/context.h"
#include "base/format.h"
#include "transfer/conn_info.h"
#include "transfer/scan_paths.h"

namespace quorvale::app {

bool RunReceiveFlow(const config::AppSettings& settings, const std::string& code,
                    const FlowEnv& env) {
  const FlowOutput& out = env.out;
  const auto cert = beginFlow(env);
  if (!cert) return false;

  // The absolute path is resolved before the receiver exists and becomes empty if resolution
  // fails; it is printed only after a successful receive.
  const std::string savedTo = transfer::AbsPath(settings.outputDir).value_or("");

  auto created = transfer::NewSimpleReceiver(settings.outputDir, *cert, env.receiver);
  if (!created) {
    out(base::Format("Error creating receiver: %v\n", created.error()));
    return false;
  }
  std::unique_ptr<transfer::SimpleReceiver> receiver = std::move(*created);
  receiver->SetAlias(transfer::GetLocalHostname());
  receiver->SetProgressCallback(progressPrinter(out));

  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::vector<std::string> relays;
  // "none" leaves the relay list empty, so ConnectWithOptions gets no relays to try.
  if (settings.relayServer == "none") {
    out("  Relay: disabled\n");
  } else {
    relays = settings.TransferRelays(code);
  }
  receiver->SetExtraSubnets(settings.cfg.ExtraSubnets);

  // In direct mode the relay list is not printed, though it is still passed on.
  if (!settings.senderAddr.empty()) {
    out(base::Format("[2/2] Connecting to %s (direct mode)...\n", settings.senderAddr));
  } else {
    out("[2/2] Connecting (LAN + relay)...\n");
    out(base::Format("  Relay servers: %v\n", relays));
  }
  // A status for which statusLine returns an empty string is not printed.
  receiver->SetConnectionStatusCallback([&out](transfer::ConnectionStatus status) {
    const std::string line = statusLine(status);
    if (!line.empty()) out(line);
  });

  // A non-empty senderAddr is passed through with the code and relays.
  auto received = receiver->ConnectWithOptions(ctx, code, relays, settings.senderAddr);
  out(outcomeText(received));
  if (received) out(base::Format("Files saved to: %s\n", savedTo));
  // The context is cancelled and the receiver closed whatever the outcome; the close result is
  // ignored.
  cancel();
  (void)receiver->Close();
  // True only when ConnectWithOptions produced a value.
  return received.has_value();
}

bool doReceive(config::AppSettings& settings, const std::string& code) {
  return RunReceiveFlow(settings, code, FlowEnv{});
}

}  // namespace quorvale::app
