// Diagnostics: the report on this computer's own networks (and, with the
// connection check, the findings about one address).
#pragma once

#include "devices.hpp"
#include "json.hpp"

#include <string>
#include <vector>

namespace qm {

// One diagnostic line. Fix is advice, left out of the JSON when empty.
struct Finding {
    std::string Level; // "ok", "warn" or "bad"
    std::string Text;
    std::string Fix;
};

struct IfaceInfo {
    std::string Name;
    std::string IP;
    std::string Subnet;
    bool LinkLocal = false;
    bool VPN = false;
};

struct ComputerReport {
    std::vector<IfaceInfo> Interfaces; // null in JSON when empty
    std::vector<Finding> Findings;     // never empty
};

void writeJson(JsonOut& out, const Finding& f);
void writeJson(JsonOut& out, const IfaceInfo& i);
// The report as the state answer's "computer" object.
void writeJson(JsonOut& out, const ComputerReport& r);

bool vpnLike(std::string_view name);

// Pure: the report for the given networks.
ComputerReport computerReport(const std::vector<localNet>& nets);

// The report for this computer's networks now.
ComputerReport computerInfo();

} // namespace qm
