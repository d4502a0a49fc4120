#include "platform/windows/machine_id_windows.h"

#include "platform/machine_id.h"
#include "platform/process_runner.h"
#include "platform/windows/windows_text.h"

#include <cstdio>
#include <memory>
#include <objbase.h>
#include <oleauto.h>
#include <wbemidl.h>

namespace tessaly::platform {

namespace {

static_assert(sizeof(OLECHAR) == sizeof(char16_t), "BSTR holds UTF-16 code units");

// A stalled WMI service must not hold the identifier back for ever; the command route follows.
constexpr long enumerationTimeoutMs = 10'000;

struct ComRelease {
    void operator()(IUnknown* object) const { object->Release(); }
};
template <typename Interface> using ComRef = std::unique_ptr<Interface, ComRelease>;

struct BstrFree {
    void operator()(BSTR text) const { SysFreeString(text); }
};
using Bstr = std::unique_ptr<OLECHAR, BstrFree>;

// Joins the multithreaded apartment for the lifetime of the object, unless the thread already
// has an apartment, which serves just as well.
class ComApartment {
public:
    ComApartment() : m_result(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
    ~ComApartment() {
        if (SUCCEEDED(m_result)) {
            CoUninitialize();
        }
    }
    ComApartment(const ComApartment&) = delete;
    ComApartment& operator=(const ComApartment&) = delete;

    bool usable() const { return SUCCEEDED(m_result) || m_result == RPC_E_CHANGED_MODE; }
    HRESULT result() const { return m_result; }

private:
    HRESULT m_result;
};

// One failed step ends the attempt; what it says becomes the error.
struct WmiFailure {
    std::string reason;
};

std::string describe(const char* step, HRESULT result) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(result));
    return std::string(step) + " failed: " + code;
}

void require(HRESULT result, const char* step) {
    if (FAILED(result)) {
        throw WmiFailure{describe(step, result)};
    }
}

// WMI must be allowed to impersonate its caller. CoInitializeSecurity would do so process-wide, but a
// library must not impose it on its program; so each proxy gets it set, before its first call.
template <typename Interface> ComRef<Interface> impersonating(Interface* proxy) {
    ComRef<Interface> owned(proxy);
    require(CoSetProxyBlanket(proxy, RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr, RPC_C_AUTHN_LEVEL_CALL,
                              RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE),
            "CoSetProxyBlanket");
    return owned;
}

Bstr bstr(const wchar_t* text) {
    Bstr copy(SysAllocString(text));
    if (!copy) {
        throw WmiFailure{describe("SysAllocString", E_OUTOFMEMORY)};
    }
    return copy;
}

std::string queryProductUuid() {
    IWbemLocator* locatorOut = nullptr;
    require(CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                             reinterpret_cast<void**>(&locatorOut)),
            "creating the WMI locator");
    const ComRef<IWbemLocator> locator(locatorOut);

    IWbemServices* servicesOut = nullptr;
    require(locator->ConnectServer(bstr(L"ROOT\\CIMV2").get(), nullptr, nullptr, nullptr,
                                   WBEM_FLAG_CONNECT_USE_MAX_WAIT, nullptr, nullptr, &servicesOut),
            "connecting to ROOT\\CIMV2");
    const auto services = impersonating(servicesOut);

    IEnumWbemClassObject* rowsOut = nullptr;
    require(services->ExecQuery(bstr(L"WQL").get(),
                                bstr(L"SELECT UUID FROM Win32_ComputerSystemProduct").get(),
                                WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY, nullptr, &rowsOut),
            "querying Win32_ComputerSystemProduct");
    const auto rows = impersonating(rowsOut);

    IWbemClassObject* rowOut = nullptr;
    ULONG returned = 0;
    const HRESULT next = rows->Next(enumerationTimeoutMs, 1, &rowOut, &returned);
    require(next, "reading Win32_ComputerSystemProduct");
    if (next == WBEM_S_TIMEDOUT) {
        throw WmiFailure{"Win32_ComputerSystemProduct did not answer in time"};
    }
    if (returned == 0 || rowOut == nullptr) {
        throw WmiFailure{"Win32_ComputerSystemProduct has no instance"};
    }
    const ComRef<IWbemClassObject> row(rowOut);

    VARIANT value;
    VariantInit(&value);
    require(row->Get(L"UUID", 0, &value, nullptr, nullptr), "reading the UUID property");
    std::optional<std::string> identifier;
    if (V_VT(&value) == VT_BSTR && V_BSTR(&value) != nullptr) {
        identifier = identifierFromWmiValue(std::u16string_view(
            reinterpret_cast<const char16_t*>(V_BSTR(&value)), SysStringLen(V_BSTR(&value))));
    }
    VariantClear(&value);
    if (!identifier) {
        throw WmiFailure{"the UUID property holds no value"};
    }
    return *identifier;
}

MachineIdentifier readMachineIdentifierThroughCommands() {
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

} // namespace

WmiProductUuid readProductUuidThroughWmi() {
    // Outlives every COM object of the query, which are all released before the apartment is left.
    const ComApartment apartment;
    if (!apartment.usable()) {
        return {{}, describe("CoInitializeEx", apartment.result())};
    }
    try {
        return {queryProductUuid(), {}};
    } catch (const WmiFailure& failure) {
        return {{}, failure.reason};
    }
}

MachineIdentifier readMachineIdentifier() {
    const WmiProductUuid wmi = readProductUuidThroughWmi();
    if (wmi.error.empty()) {
        return {wmi.identifier, {}};
    }
    // The command route costs a process (seconds for PowerShell); it is there for a machine whose
    // WMI does not answer over COM.
    MachineIdentifier fallback = readMachineIdentifierThroughCommands();
    if (!fallback.error.empty()) {
        fallback.error = "WMI: " + wmi.error + "; " + fallback.error;
    }
    return fallback;
}

} // namespace tessaly::platform
