#include "platform/machine_id.h"
#include "platform/process_runner.h"
#include "platform/windows/windows_text.h"

namespace tessaly::platform {

MachineIdentifier readMachineIdentifier() {
    const ProcessResult wmic = runShellCommand("wmic csproduct get uuid", std::chrono::seconds(20));
    std::string wmicProblem;
    if (wmic.succeeded()) {
        const std::string identifier = identifierFromCommandOutput(consoleOutputAsUtf8(wmic.output));
        if (identifier != "unknown") {
            return {identifier, {}};
        }
        wmicProblem = "printed no UUID";
    } else {
        wmicProblem = wmic.error;
    }
    // Newer Windows releases no longer ship wmic; the same WMI property is reachable from PowerShell.
    const ProcessResult powerShell =
        runShellCommand("powershell -NoProfile -NonInteractive -Command "
                        "\"(Get-CimInstance -ClassName Win32_ComputerSystemProduct).UUID\"",
                        std::chrono::seconds(30));
    if (powerShell.succeeded()) {
        const std::string identifier = identifierFromCommandOutput(consoleOutputAsUtf8(powerShell.output));
        if (identifier != "unknown") {
            return {identifier, {}};
        }
        return {"unknown", "wmic: " + wmicProblem + "; PowerShell: printed no UUID"};
    }
    return {"unknown", "wmic: " + wmicProblem + "; PowerShell: " + powerShell.error};
}

} // namespace tessaly::platform
