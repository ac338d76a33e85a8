/*
 * Answers the HCS calls on Linux: it turns handles and wide strings into shared objects and narrow
 * text, passes the work to ComputeSystem and turns failures into result codes. A call that takes
 * an operation can fail in two places: before the operation is begun the call itself returns the
 * error, while the outcome of the work is stored in the operation and read with
 * HcsWaitForOperationResult. The handle tables give out shared pointers, so an object stays alive
 * for a call that is using it while another thread closes its handle. Closing the last handle of a
 * system decides whether it is forgotten, ended or left running.
 */
#include "compute_systems.h"
#include "emulator.h"
#include "operation.h"

#include <kestrovia/logging/log.h>
#include <kestrovia/platform/backends/hcs/api/wide_string.h>
#include <kestrovia/platform/linux/compute/handle_table.h>
#include <kestrovia/platform/linux/compute/service_codes.h>
#include <kestrovia/platform/linux/compute/service_failure.h>
#include <kestrovia/platform/linux/compute/service_text.h>
#include <kestrovia/platform/linux/compute/table_boundary.h>
#include <kestrovia/platform/linux/computecore/linux_hcs_api.h>
#include <kestrovia/platform/platform.h>
#include <kestrovia/utils/unique_fd.h>

#include <boost/json.hpp>

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrovia::hyperv::hcs
{
namespace
{
namespace fs = std::filesystem;
namespace json = boost::json;

constexpr auto category = "computecore";
constexpr DWORD infinite = 0xFFFFFFFF;

std::string text_of(PCWSTR text)
{
    return platform::to_narrow(wide_view(text));
}

fs::path path_of(PCWSTR text)
{
    // One spelling for each path, so that a revoke names the same file as its grant:
    // "/vm/./a/../d.vhdx" becomes "/vm/d.vhdx". The ".." is resolved in the text alone, without
    // following symbolic links, and a relative path starts from the daemon's working directory.
    return fs::absolute(fs::path{text_of(text)}).lexically_normal();
}

// A call that hands its work to an operation: what fails before that is its own result.
template <typename Call>
HRESULT operation_call(Call&& call) noexcept
{
    return answer_or<HRESULT>(E_FAIL, category,
                              [&]() -> HRESULT
                              {
                                  try
                                  {
                                      return call();
                                  }
                                  catch (const ServiceFailure& failure)
                                  {
                                      // Only a ServiceFailure carries a code of its own; any other
                                      // exception passes on to answer_or, which is given E_FAIL
                                      // for it.
                                      logging::log_warning(category, "{}", failure.what());
                                      return failure.code();
                                  }
                              });
}

// A state file made from nothing: only the daemon may read it, and an existing file is left alone.
HRESULT create_state_file(const fs::path& path, const fs::path* content)
{
    // O_EXCL makes the check for an existing file and the creation one step, so the clean-up at
    // the end concerns a file that this call made.
    utils::UniqueFd file{::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)};
    // A missing parent directory gives ERROR_PATH_NOT_FOUND; causes other than these two, a full
    // disk among them, are reported as ERROR_ACCESS_DENIED.
    if (!file)
        return hresult_from_win32(errno == EEXIST   ? ERROR_FILE_EXISTS
                                  : errno == ENOENT ? ERROR_PATH_NOT_FOUND
                                                    : ERROR_ACCESS_DENIED);
    if (!content)
        return S_OK;
    const utils::UniqueFd source{::open(content->c_str(), O_RDONLY | O_CLOEXEC)};
    struct stat st
    {
    };
    // When the template cannot be opened or measured, this is false, the loop is skipped and the
    // new file is removed below.
    bool copied = source && ::fstat(source.get(), &st) == 0;
    // sendfile may copy less than it was asked to and moves `done` forward itself. With 100 bytes
    // to copy and 60 sent at first, the next round asks for the remaining 40.
    for (off_t done = 0; copied && done < st.st_size;)
    {
        const auto sent = ::sendfile(file.get(), source.get(), &done,
                                     static_cast<std::size_t>(st.st_size - done));
        // Zero means that the source ended before its measured size; counting it as a failure also
        // keeps the loop from spinning.
        copied = sent > 0;
    }
    // Success is reported only once the content has reached the disk. After a failure the partial
    // file has to go, or a retry would be refused with ERROR_FILE_EXISTS.
    if (copied && ::fsync(file.get()) == 0)
        return S_OK;
    ::unlink(path.c_str());
    // Tells a template that could not be opened from a copy that failed on the way.
    return source ? hresult_from_win32(ERROR_WRITE_FAULT) : HCS_E_SERVICE_NOT_AVAILABLE;
}
} // namespace

// The state behind the API object: the known systems, and the tables that turn the caller's opaque
// handles into objects. Several handles may stand for one system; each has its own SystemHandle.
struct ComputeService
{
    // What a compute-system handle stands for.
    struct SystemHandle
    {
        std::shared_ptr<ComputeSystem> system;
    };

    // Has to be owned by a shared_ptr: the systems' callbacks reach it through weak_from_this(),
    // which is empty otherwise.
    const std::shared_ptr<ComputeSystems> systems{std::make_shared<ComputeSystems>()};
    HandleTable<SystemHandle> handles;
    HandleTable<Operation> operations;

    // Hands back a shared pointer, so the system outlives the call even if the handle is closed
    // meanwhile.
    std::shared_ptr<ComputeSystem> system(HCS_SYSTEM handle) const
    {
        const auto found = handles.find(handle);
        if (!found)
            throw ServiceFailure{hresult_from_win32(ERROR_INVALID_HANDLE),
                                 "the compute-system handle is not open"};
        return found->system;
    }

    // Hands the operation to a step of the system, which completes it.
    HRESULT run(HCS_SYSTEM handle, HCS_OPERATION operation,
                void (ComputeSystem::*step)(std::shared_ptr<Operation>)) const
    {
        // The system is looked up before begin() runs, so a bad system handle leaves the operation
        // unstarted and usable for another call.
        return operation_call(
            [&]
            {
                (*system(handle).*step)(begin(operation));
                // Says only that the work was accepted; its outcome arrives through the operation.
                return S_OK;
            });
    }

    // The operation that a call is given; each may be given to one call only.
    std::shared_ptr<Operation> begin(HCS_OPERATION handle) const
    {
        const auto operation = operations.find(handle);
        if (!operation)
            throw ServiceFailure{E_INVALIDARG, "the operation handle is not open"};
        // Looking and marking are one call, whose answer decides: the second user of an operation
        // is turned away before any of its work starts, and the operation stays with the first.
        if (!operation->begin())
            throw ServiceFailure{HCS_E_OPERATION_ALREADY_STARTED,
                                 "the operation was given to another call"};
        return operation;
    }
};

LinuxHCSAPI::LinuxHCSAPI(const Singleton<HCSAPI>::Pass& pass)
    : HCSAPI{pass}, service{std::make_unique<ComputeService>()}
{
}

// Defined here because unique_ptr needs the complete ComputeService to delete it, and that type is
// known only in this file.
LinuxHCSAPI::~LinuxHCSAPI() = default;

HCS_OPERATION LinuxHCSAPI::HcsCreateOperation(const void* context,
                                              HCS_OPERATION_COMPLETION callback) const
{
    return answer_or<HCS_OPERATION>(nullptr, category,
                                    [&]
                                    {
                                        auto operation =
                                            std::make_shared<Operation>(context, callback);
                                        const auto handle =
                                            service->operations.add<HCS_OPERATION>(operation);
                                        // The table makes the handle, so the operation can learn
                                        // it only after it was added, yet still before the caller
                                        // has the handle and can give it to a call.
                                        operation->set_handle(handle);
                                        return handle;
                                    });
}

HRESULT LinuxHCSAPI::HcsWaitForOperationResult(HCS_OPERATION operation, DWORD timeout_ms,
                                               PWSTR* result_document) const
{
    return answer_or<HRESULT>(E_FAIL, category,
                              [&]() -> HRESULT
                              {
                                  // Cleared first, so that the early returns below leave a null
                                  // document and not an old pointer.
                                  if (result_document)
                                      *result_document = nullptr;
                                  const auto found = service->operations.find(operation);
                                  if (!found)
                                      return E_INVALIDARG;
                                  // Nothing would complete an operation that no call was given, so
                                  // a wait for it is refused at once.
                                  if (!found->begun())
                                      return HCS_E_OPERATION_NOT_STARTED;
                                  // The value 0xFFFFFFFF becomes "no limit"; 5000 becomes five
                                  // seconds.
                                  const auto timeout =
                                      timeout_ms == infinite
                                          ? std::nullopt
                                          : std::optional{std::chrono::milliseconds{timeout_ms}};
                                  // Running out of time takes nothing away: the handle stays in
                                  // the table and can be waited on again.
                                  if (!found->wait(timeout))
                                      return HRESULT_TIMEOUT;
                                  // The document is handed out for failed work too, since that is
                                  // where the error record travels; the return value is then the
                                  // code of the work itself.
                                  if (const auto document = found->document(); !document.empty())
                                      hand_out(result_document, document);
                                  return found->code();
                              });
}

void LinuxHCSAPI::HcsCloseOperation(HCS_OPERATION operation) const
{
    // The call it was given to keeps it until it completes.
    if (const auto closed = service->operations.remove(operation))
        closed->abandon();
}

HRESULT LinuxHCSAPI::HcsCreateComputeSystem(PCWSTR id, PCWSTR configuration,
                                            HCS_OPERATION operation, const SECURITY_DESCRIPTOR*,
                                            HCS_SYSTEM* compute_system) const
{
    return operation_call(
        [&]
        {
            if (!id || !configuration || !compute_system)
                return E_INVALIDARG;
            *compute_system = nullptr;
            // Without the emulator there is no compute service at all.
            if (emulator_program().empty())
                throw ServiceFailure{HCS_E_SERVICE_NOT_AVAILABLE,
                                     "qemu-system-x86_64 is not installed"};
            // The dividing line for errors: the checks above are answered by the call, whereas a
            // ServiceFailure below goes into the operation.
            const auto started = service->begin(operation);
            try
            {
                auto system = service->systems->create(text_of(id), text_of(configuration));
                // Counts the handle about to be made; closed() takes it off again in
                // HcsCloseComputeSystem.
                system->opened();
                *compute_system = service->handles.add<HCS_SYSTEM>(
                    std::make_shared<ComputeService::SystemHandle>(system));
                started->complete(S_OK);
            }
            catch (const ServiceFailure& failure)
            {
                logging::log_warning(category, "{}", failure.what());
                // The call still returns S_OK after this. A caller learns of the failure from the
                // operation, and the system handle stays null when the system could not be
                // created.
                started->complete(failure.code(), error_document(failure.code(), failure.what()));
            }
            return S_OK;
        });
}

HRESULT LinuxHCSAPI::HcsOpenComputeSystem(PCWSTR id, DWORD, HCS_SYSTEM* compute_system) const
{
    return operation_call(
        [&]
        {
            if (!id || !compute_system)
                return E_INVALIDARG;
            *compute_system = nullptr;
            // May adopt an emulator left by an earlier run, which can throw when that emulator
            // does not answer; null means that there is no such system.
            auto system = service->systems->open(text_of(id));
            if (!system)
                return HCS_E_SYSTEM_NOT_FOUND;
            system->opened();
            *compute_system = service->handles.add<HCS_SYSTEM>(
                std::make_shared<ComputeService::SystemHandle>(std::move(system)));
            return S_OK;
        });
}

HRESULT LinuxHCSAPI::HcsStartComputeSystem(HCS_SYSTEM compute_system, HCS_OPERATION operation,
                                           PCWSTR) const
{
    // The last argument is not read, here or in the shutdown, terminate, pause and resume calls.
    return service->run(compute_system, operation, &ComputeSystem::start);
}

HRESULT LinuxHCSAPI::HcsShutDownComputeSystem(HCS_SYSTEM compute_system, HCS_OPERATION operation,
                                              PCWSTR) const
{
    return service->run(compute_system, operation, &ComputeSystem::shutdown);
}

HRESULT LinuxHCSAPI::HcsTerminateComputeSystem(HCS_SYSTEM compute_system, HCS_OPERATION operation,
                                               PCWSTR) const
{
    return service->run(compute_system, operation, &ComputeSystem::terminate);
}

void LinuxHCSAPI::HcsCloseComputeSystem(HCS_SYSTEM compute_system) const
{
    answer_or<HRESULT>(E_FAIL, category,
                       [&]
                       {
                           // Taken out of the table first, so that later calls with this handle
                           // fail. The local pointer keeps the system alive to the end, even when
                           // forget() drops it from the map.
                           const auto handle = service->handles.remove(compute_system);
                           if (!handle)
                               return E_INVALIDARG;
                           const auto& system = handle->system;
                           // With two handles open, the first close gets 1 and ends here; the
                           // second gets 0 and goes on to decide what becomes of the system.
                           if (system->closed(compute_system) > 0)
                               return S_OK;
                           // A running or paused system whose document does not tie it to its
                           // handles matches neither branch below: it runs on, stays known and can
                           // be opened again.
                           const auto state = system->state();
                           if (state == ComputeSystem::State::stopped ||
                               state == ComputeSystem::State::created)
                               service->systems->forget(system);
                           else if (system->terminates_with_last_handle())
                           {
                               // The document asked that the system end with its last handle.
                               auto operation = std::make_shared<Operation>(nullptr, nullptr);
                               // No caller has a handle to this operation, so it is marked as
                               // begun by hand, as ComputeService::begin() does for the others.
                               operation->begin();
                               system->terminate(operation);
                               // Waits without a limit, so the close returns only once the
                               // termination has completed, whether or not it succeeded.
                               operation->wait(std::nullopt);
                           }
                           return S_OK;
                       });
}

HRESULT LinuxHCSAPI::HcsPauseComputeSystem(HCS_SYSTEM compute_system, HCS_OPERATION operation,
                                           PCWSTR) const
{
    return service->run(compute_system, operation, &ComputeSystem::pause);
}

HRESULT LinuxHCSAPI::HcsResumeComputeSystem(HCS_SYSTEM compute_system, HCS_OPERATION operation,
                                            PCWSTR) const
{
    return service->run(compute_system, operation, &ComputeSystem::resume);
}

// The operation is not begun, so the caller can still give it to another call.
HRESULT LinuxHCSAPI::HcsModifyComputeSystem(HCS_SYSTEM, HCS_OPERATION, PCWSTR, HANDLE) const
{
    // Devices are not changed on a running system here; nothing in the daemon asks for it.
    return E_NOTIMPL;
}

HRESULT LinuxHCSAPI::HcsGetComputeSystemProperties(HCS_SYSTEM compute_system,
                                                   HCS_OPERATION operation, PCWSTR) const
{
    return operation_call(
        [&]
        {
            const auto system = service->system(compute_system);
            // Answered on the calling thread and not queued on the system's worker, so the query
            // does not wait its turn behind a long start or save.
            service->begin(operation)->complete(S_OK, system->properties());
            return S_OK;
        });
}

HRESULT LinuxHCSAPI::HcsGrantVmAccess(PCWSTR vm_id, PCWSTR file_path) const
{
    return operation_call(
        [&]
        {
            if (!vm_id || !file_path)
                return E_INVALIDARG;
            // Works from the identifier alone: no system is looked up here, and no handle is
            // needed.
            VmGrants{text_of(vm_id)}.grant(path_of(file_path));
            return S_OK;
        });
}

HRESULT LinuxHCSAPI::HcsRevokeVmAccess(PCWSTR vm_id, PCWSTR file_path) const
{
    return operation_call(
        [&]
        {
            if (!vm_id || !file_path)
                return E_INVALIDARG;
            VmGrants{text_of(vm_id)}.revoke(path_of(file_path));
            return S_OK;
        });
}

HRESULT LinuxHCSAPI::HcsEnumerateComputeSystems(PCWSTR, HCS_OPERATION operation) const
{
    return operation_call(
        [&]
        {
            json::array list;
            // all() returns a copy, so the registry's lock is free again while the properties are
            // read, and a system forgotten meanwhile stays valid through its shared pointer. A
            // system of an earlier run is missing from the list until something adopts it.
            for (const auto& system : service->systems->all())
                list.push_back(json::parse(system->properties()));
            // Begun only after the list is built: a failure up to here is the call's own result
            // and leaves the operation unstarted. With no systems the list is an empty array. The
            // query argument is not read, so nothing is filtered.
            service->begin(operation)->complete(S_OK, json_text(list));
            return S_OK;
        });
}

HRESULT LinuxHCSAPI::HcsSetComputeSystemCallback(HCS_SYSTEM compute_system, HCS_EVENT_OPTIONS,
                                                 const void* context,
                                                 HCS_EVENT_CALLBACK callback) const
{
    return operation_call(
        [&]
        {
            // Registered under the handle and not the system, so two handles of one system can
            // each have a callback, and closing one handle ends only its own.
            service->system(compute_system)->set_callback(compute_system, context, callback);
            return S_OK;
        });
}

HRESULT LinuxHCSAPI::HcsSaveComputeSystem(HCS_SYSTEM compute_system, HCS_OPERATION operation,
                                          PCWSTR options) const
{
    return operation_call(
        [&]
        {
            const auto system = service->system(compute_system);
            // Does not go through run(), whose steps take just the operation; null options become
            // an empty string.
            system->save(service->begin(operation), options ? text_of(options) : "");
            return S_OK;
        });
}

HRESULT LinuxHCSAPI::HcsCreateEmptyGuestStateFile(PCWSTR guest_state_file_path) const
{
    return operation_call(
        [&]
        {
            if (!guest_state_file_path)
                return E_INVALIDARG;
            // The guest state is the UEFI firmware's variable store, fresh from its template.
            const auto firmware = firmware_vars_template();
            // With an error code, a path that cannot be examined gives false instead of a
            // filesystem exception, and so ends in the ServiceFailure below.
            std::error_code error;
            if (!fs::is_regular_file(firmware, error))
                throw ServiceFailure{HCS_E_SERVICE_NOT_AVAILABLE,
                                     "the UEFI firmware is not installed: {}", firmware.string()};
            return create_state_file(path_of(guest_state_file_path), &firmware);
        });
}

HRESULT LinuxHCSAPI::HcsCreateEmptyRuntimeStateFile(PCWSTR runtime_state_file_path) const
{
    return operation_call(
        [&]
        {
            if (!runtime_state_file_path)
                return E_INVALIDARG;
            // Null content asks for an empty file, unlike the guest state, which is copied from a
            // template.
            return create_state_file(path_of(runtime_state_file_path), nullptr);
        });
}
} // namespace kestrovia::hyperv::hcs
