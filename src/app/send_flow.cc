// `quorvale send`: scan, show the pairing code, wait for the receiver and
// transfer, printing each step.
#include <memory>
#include <string>
#include <vector>

#include "app/actions.h"
#include "app/flows.h"
#include "base/format_size.h"
#include "base/context.h"
#include "base/format.h"
#include "localcode/code.h"
#include "transfer/conn_info.h"

namespace quorvale::app {

bool RunSendFlow(const config::AppSettings& settings, const std::string& path, const FlowEnv& env) {
  const FlowOutput& out = env.out;
  const auto cert = beginFlow(env);
  if (!cert) return false;

  out("[2/3] Scanning files...\n");
  // The sender is built from this single path, and scan progress is printed while it is being
  // built.
  auto created = transfer::NewSimpleSender(
      {path}, [&out](const transfer::ScanProgress& p) { out(scanLine(p)); }, *cert, env.sender);
  if (!created) {
    out(base::Format("\nError creating sender: %v\n", created.error()));
    return false;
  }
  std::unique_ptr<transfer::SimpleSender> sender = std::move(*created);
  out(base::Format("\n  Found %d files, total size: %s\n", sender->FileCount(),
                   base::formatSize(sender->TotalSize())));

  out("[3/3] Starting listener...\n");
  // This generated code feeds TransferRelays and StartUnifiedListener; the code shown to the user
  // comes from sender->LocalCode().
  const std::string code = localcode::Generate();
  std::vector<std::string> relays;
  if (settings.relayServer == "none") {
    out("  Relay: disabled\n");
  } else {
    relays = settings.TransferRelays(code);
    out(base::Format("  Relay servers: %v\n", relays));
  }
  sender->SetExtraSubnets(settings.cfg.ExtraSubnets);

  // A listener failure is only a warning; the flow still shows the code and waits for a receiver.
  auto port = sender->StartUnifiedListener(relays, code);
  if (!port) {
    out(base::Format("  Warning: could not start listener: %v\n", port.error()));
  } else {
    out(base::Format("  Direct listener on port %d\n", *port));
  }

  out("\n" + separatorLine() + "\n");
  out("Share this PAIRING CODE with the receiver:\n");
  out(base::Format("\n  >>> %s <<<\n\n", sender->LocalCode()));
  out(separatorLine() + "\n");

  // The LAN address block is printed only when at least one local address is found.
  const std::vector<std::string> addresses = transfer::GetLocalAddresses();
  if (!addresses.empty()) {
    std::string list = "\nLocal addresses (for LAN transfer):\n";
    for (const auto& a : addresses) list += base::Format("  - %s\n", a);
    out(list);
  }
  out("\nWaiting for receiver to connect...\n(Press Ctrl+C to cancel)\n");

  auto [ctx, cancel] = base::WithCancel(base::Background());
  sender->SetProgressCallback(progressPrinter(out));
  // Both arguments are ignored; every confirmation request prints the same line.
  sender->SetWaitingConfirmCallback(
      [&out](const std::string&, int64_t) { out(confirmationLine()); });

  // Blocks until the receiver finishes or fails, or until ctx ends.
  auto waited = sender->WaitForReceiver(ctx);
  out(outcomeText(waited));
  cancel();
  (void)sender->Close();
  // True only when WaitForReceiver returned a value; cancel and Close run on both paths.
  return waited.has_value();
}

bool doSend(config::AppSettings& settings, const std::string& path) {
  return RunSendFlow(settings, path, FlowEnv{});
}

}  // namespace quorvale::app
