// The plain send and receive flows with what they depend on made explicit,
// so that tests can give them another output, certificate or timing.
// doSend and doReceive (actions.h) run them with the defaults.
#pragma once

#include <functional>
#include <string>

#include "app/flow_printers.h"
#include "base/result.h"
#include "config/app_settings.h"
#include "crypto/certificate.h"
#include "transfer/receiver.h"
#include "transfer/sender.h"

namespace quorvale::app {

struct FlowEnv {
  FlowOutput out = WriteStdout;
  std::function<base::Result<crypto::Certificate>()> loadCertificate;  // empty: the device's
  transfer::SenderOptions sender;
  transfer::ReceiverOptions receiver;
};

// True when the transfer completed; every outcome is printed to env.out.
bool RunSendFlow(const config::AppSettings& settings, const std::string& path, const FlowEnv& env);
bool RunReceiveFlow(const config::AppSettings& settings, const std::string& code,
                    const FlowEnv& env);

// Forty equals signs.
const std::string& separatorLine();
// The heading both flows start with, up to the first step.
std::string flowHeading();
// The progress callback that prints progressLine to `out`.
transfer::ProgressCallback progressPrinter(const FlowOutput& out);
// "Transfer complete!" after the two line feeds, or why the transfer ended.
std::string outcomeText(const base::Status& result);

}  // namespace quorvale::app
