// The commands that read agents and answer what waits on the user: read,
// wait, approvals, approve, devices, show, secret and service.
#pragma once

#include "cmd/lumvane/dispatch.h"

namespace lumvane::cli {

int readWait(const std::string& word, const Args& args);
int approvalsCmd(const std::string& word, const Args& args);
int approveCmd(const std::string& word, const Args& args);
int devicesCmd(const std::string& word, const Args& args);
int showCmd(const std::string& word, const Args& args);
int secretCmd(const std::string& word, const Args& args);
int serviceCmd(const std::string& word, const Args& args);

// The systemd user unit for a daemon at the given executable path.
std::string serviceUnit(const std::string& exe);

}  // namespace lumvane::cli
