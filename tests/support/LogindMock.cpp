/*
 * Puts a private message bus and a logind mock in place of the system bus. The constructor starts
 * dbus-daemon, reads the bus address from a pipe, starts the mock on that address and waits until
 * it owns logind's name. Only then does it point DBUS_SYSTEM_BUS_ADDRESS at the bus, so a failed
 * start leaves the environment alone. Both helpers write to one log in a temporary folder, which
 * Abandon adds to its exception. Later requests each open their own connection to the private bus.
 */
#include "tests/support/LogindMock.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gio/gio.h>
#include <sstream>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace Test
{

namespace
{

constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kLogindPath = "/org/freedesktop/login1";
constexpr int kStartTimeLimitMs = 20000;

// Starts a helper that ends with this process, even when the test crashes, and that writes its
// output to log (its standard output to stdoutFd instead, when given) rather than to the
// test's own output, which the test runner reads until every writer has gone.
pid_t Spawn(const std::vector<std::string>& words, const std::vector<std::string>& extraEnv,
            const std::string& log, int stdoutFd = -1)
{
    // Extra entries come first because getenv takes the first match, so they win over an inherited
    // variable of the same name. All strings are built before the fork, since allocating in the
    // child could block on a lock that another thread held.
    std::vector<std::string> envText(extraEnv);
    for (char** entry = environ; *entry; ++entry)
    {
        envText.emplace_back(*entry);
    }
    std::vector<std::string> wordsCopy(words);
    std::vector<char*> argv;
    std::vector<char*> envp;
    for (std::string& word : wordsCopy)
    {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    for (std::string& entry : envText)
    {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    // Append mode lets both helpers share the log without overwriting each other's lines.
    const int output = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (output < 0)
    {
        throw std::runtime_error("cannot open " + log);
    }
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child == 0)
    {
        // Only async-signal-safe calls between fork and exec.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent died before prctl took effect, no death signal would come and the child
        // would outlive the test; a changed parent id shows that case.
        if (::getppid() != parent)
        {
            ::_exit(127);
        }
        ::dup2(stdoutFd >= 0 ? stdoutFd : output, STDOUT_FILENO);
        ::dup2(output, STDERR_FILENO);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(output);
    if (child < 0)
    {
        throw std::runtime_error("cannot start " + words[0]);
    }
    return child;
}

void Stop(pid_t child)
{
    // An id of -1 stands for a helper that was not started, and kill with -1 would signal every
    // process it may reach. Waiting reaps the child, so it has stopped writing before the folder
    // is removed.
    if (child > 0)
    {
        ::kill(child, SIGTERM);
        int status;
        ::waitpid(child, &status, 0);
    }
}

GDBusConnection* Connect(const std::string& address)
{
    GError* error = nullptr;
    // A connection made for an address is not shared, so the caller must close and release it.
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!bus)
    {
        std::string text = error->message;
        g_error_free(error);
        throw std::runtime_error("cannot reach the private bus: " + text);
    }
    return bus;
}

GVariant* Call(const std::string& address, const char* interface, const char* method,
               GVariant* parameters, const GVariantType* replyType)
{
    GDBusConnection* bus = Connect(address);
    GError* error = nullptr;
    // Waits at most 10 seconds and consumes floating parameters. The caller must unref the reply;
    // a null replyType accepts any type.
    GVariant* reply =
        g_dbus_connection_call_sync(bus, kLogind, kLogindPath, interface, method, parameters,
                                    replyType, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    if (!reply)
    {
        std::string text = error->message;
        g_error_free(error);
        throw std::runtime_error(std::string(method) + " failed: " + text);
    }
    return reply;
}

// Blocks until logind's name is owned on the bus, or the time limit has passed.
bool AwaitLogind(const std::string& address)
{
    GMainContext* context = g_main_context_new();
    // Watch callbacks are delivered to the context that is the thread's default when the watch is
    // made, so this must come before it; the loop below then runs only this private context.
    g_main_context_push_thread_default(context);
    GDBusConnection* bus = Connect(address);
    bool owned = false;
    // The watch also reports a name that already has an owner, so a mock that was ready before
    // this line is not missed.
    const guint watch = g_bus_watch_name_on_connection(
        bus, kLogind, G_BUS_NAME_WATCHER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, gpointer flag)
        { *static_cast<bool*>(flag) = true; },
        nullptr, &owned, nullptr);
    bool late = false;
    // The iteration below blocks until a source of its own context is ready, so the time limit has
    // to be a source there too; a timer on the default context would not wake it.
    GSource* limit = g_timeout_source_new(kStartTimeLimitMs);
    g_source_set_callback(
        limit,
        [](gpointer flag) -> gboolean
        {
            *static_cast<bool*>(flag) = true;
            return G_SOURCE_REMOVE;
        },
        &late, nullptr);
    g_source_attach(limit, context);
    while (!owned && !late)
    {
        g_main_context_iteration(context, TRUE);
    }
    g_source_destroy(limit);
    g_source_unref(limit);
    g_bus_unwatch_name(watch);
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    return owned;
}

} // namespace

CLogindMock::CLogindMock()
{
    char folder[] = "/tmp/cendra-bus-XXXXXX";
    if (!::mkdtemp(folder))
    {
        throw std::runtime_error("mkdtemp failed");
    }
    m_folder = folder;
    const std::string log = m_folder + "/log";
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0)
    {
        Abandon("pipe failed");
    }
    try
    {
        m_daemon =
            Spawn({"/usr/bin/dbus-daemon", "--config-file=/usr/share/dbus-1/session.conf",
                   "--nofork", "--print-address", "--address=unix:path=" + m_folder + "/bus"},
                  {}, log, pipe[1]);
    }
    catch (const std::runtime_error& error)
    {
        ::close(pipe[0]);
        ::close(pipe[1]);
        Abandon(error.what());
    }
    ::close(pipe[1]);
    char buffer[512];
    std::size_t used = 0;
    // One read may bring only part of the line, so reading goes on until a newline, end of file,
    // an error or 511 bytes. The daemon stays alive and so gives no end of file after its address;
    // one that dies early does, because the parent's write end is already closed.
    while (used < sizeof buffer - 1)
    {
        const ssize_t size = ::read(pipe[0], buffer + used, sizeof buffer - 1 - used);
        if (size <= 0)
        {
            break;
        }
        used += static_cast<std::size_t>(size);
        if (std::memchr(buffer, '\n', used))
        {
            break;
        }
    }
    ::close(pipe[0]);
    buffer[used] = '\0';
    m_address.assign(buffer, std::strcspn(buffer, "\n"));
    if (m_address.empty())
    {
        Abandon("dbus-daemon gave no address");
    }
    try
    {
        // The mock gets the address through its own environment, as this process's variable is
        // still unchanged here.
        m_mock = Spawn({"/usr/bin/python3", "-m", "dbusmock", "--system", "--template", "logind"},
                       {"DBUS_SYSTEM_BUS_ADDRESS=" + m_address}, log);
    }
    catch (const std::runtime_error& error)
    {
        Abandon(error.what());
    }
    if (!AwaitLogind(m_address))
    {
        Abandon("the logind mock did not appear on the bus");
    }
    if (const char* previous = std::getenv("DBUS_SYSTEM_BUS_ADDRESS"))
    {
        // Tells a variable that was set to an empty text from one that was not set, so the
        // destructor can restore either.
        m_hadPreviousAddress = true;
        m_previousAddress = previous;
    }
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", m_address.c_str(), 1);
}

void CLogindMock::Abandon(const std::string& why)
{
    // A throwing constructor gets no destructor call, so the cleanup happens here. The helpers are
    // stopped before the log is read, so that it is complete, and it is read before its folder is
    // removed.
    Stop(m_mock);
    Stop(m_daemon);
    std::ifstream file(m_folder + "/log");
    std::stringstream output;
    output << file.rdbuf();
    std::error_code ignored;
    std::filesystem::remove_all(m_folder, ignored);
    throw std::runtime_error(why + "\n" + output.str());
}

CLogindMock::~CLogindMock()
{
    if (m_hadPreviousAddress)
    {
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", m_previousAddress.c_str(), 1);
    }
    else
    {
        ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }
    Stop(m_mock);
    Stop(m_daemon);
    std::error_code ignored;
    std::filesystem::remove_all(m_folder, ignored);
}

void CLogindMock::EmitPrepareForSleep(bool suspending)
{
    GVariantBuilder arguments;
    g_variant_builder_init(&arguments, G_VARIANT_TYPE("av"));
    // EmitSignal takes the signal's arguments as an array of variants, so the boolean is boxed;
    // g_variant_new then consumes the builder.
    g_variant_builder_add(&arguments, "v", g_variant_new_boolean(suspending));
    GVariant* reply = Call(m_address, "org.freedesktop.DBus.Mock", "EmitSignal",
                           g_variant_new("(sssav)", "org.freedesktop.login1.Manager",
                                         "PrepareForSleep", "b", &arguments),
                           nullptr);
    g_variant_unref(reply);
}

std::vector<CLogindMock::Inhibitor> CLogindMock::ListInhibitors()
{
    GVariant* reply = Call(m_address, "org.freedesktop.login1.Manager", "ListInhibitors", nullptr,
                           G_VARIANT_TYPE("(a(ssssuu))"));
    std::vector<Inhibitor> inhibitors;
    GVariantIter* items = nullptr;
    g_variant_get(reply, "(a(ssssuu))", &items);
    const gchar *what, *who, *why, *mode;
    guint32 uid, pid;
    // The &s forms borrow text from reply, so each entry is copied into strings before reply is
    // released. uid and pid are read because the format must cover the whole tuple.
    while (g_variant_iter_next(items, "(&s&s&s&suu)", &what, &who, &why, &mode, &uid, &pid))
    {
        inhibitors.push_back(Inhibitor{what, who, why, mode});
    }
    g_variant_iter_free(items);
    g_variant_unref(reply);
    return inhibitors;
}

} // namespace Test
