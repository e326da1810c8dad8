/*
 * Reports system suspend and resume through a callback, driven by logind's PrepareForSleep signal
 * on the system bus. Start subscribes with a private GLib context as the thread default, then
 * launches a thread that runs this context, so callbacks arrive on that thread. Destruction stops
 * and joins the thread before releasing what it uses.
 */
#include "platform/PowerNotices.h"

#include "platform/linux/SystemBus.h"

#include <atomic>
#include <thread>

namespace Platform
{

struct CPowerNotices::Impl
{
    explicit Impl(Callback callback) : callback(std::move(callback)) {}
    ~Impl();

    static void OnPrepareForSleep(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                  const gchar*, GVariant* parameters, gpointer self);
    void Run();

    Callback callback;
    GMainContext* context = g_main_context_new();
    Linux::BusConnection bus;
    guint subscription = 0;
    std::atomic<bool> stop{false};
    std::thread thread;
};

CPowerNotices::Impl::~Impl()
{
    if (thread.joinable())
    {
        // The flag has to be set before the wakeup, or the loop could wake, see it unset and block
        // again. After the join no callback is running, so the subscription and its raw pointer to
        // this object can go.
        stop = true;
        g_main_context_wakeup(context);
        thread.join();
    }
    if (subscription)
    {
        g_dbus_connection_signal_unsubscribe(bus.get(), subscription);
    }
    bus.reset();
    g_main_context_unref(context);
}

void CPowerNotices::Impl::OnPrepareForSleep(GDBusConnection*, const gchar*, const gchar*,
                                            const gchar*, const gchar*, GVariant* parameters,
                                            gpointer self)
{
    // g_variant_get requires a matching type, so a signal with other contents is dropped first.
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)")))
    {
        return;
    }
    gboolean suspending = FALSE;
    g_variant_get(parameters, "(b)", &suspending);
    // logind sends true before sleeping and false after waking.
    static_cast<Impl*>(self)->callback(suspending ? PowerChange::Suspending : PowerChange::Resumed);
}

void CPowerNotices::Impl::Run()
{
    g_main_context_push_thread_default(context);
    while (!stop)
    {
        // Blocks until there is something to dispatch or a wakeup. A wakeup sent between the test
        // of `stop` and this call is remembered, so it is not lost.
        g_main_context_iteration(context, TRUE);
    }
    g_main_context_pop_thread_default(context);
}

CPowerNotices::CPowerNotices(Callback callback)
    : m_impl(std::make_unique<Impl>(std::move(callback)))
{
}

CPowerNotices::~CPowerNotices() = default;

bool CPowerNotices::Start()
{
    Impl& impl = *m_impl;
    // A set bus means an earlier Start succeeded. After a failed connection it stays empty, so
    // Start can be tried again.
    if (impl.bus)
    {
        return true;
    }
    // The subscription is tied to the context that is the thread default while subscribing:
    // ours, which only our thread runs.
    g_main_context_push_thread_default(impl.context);
    impl.bus = Linux::ConnectSystemBus();
    if (impl.bus)
    {
        impl.subscription = g_dbus_connection_signal_subscribe(
            impl.bus.get(), Linux::kLogindName, Linux::kLogindManager, "PrepareForSleep",
            Linux::kLogindPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &Impl::OnPrepareForSleep, &impl,
            nullptr);
        // The bus handles a connection's messages in order: once this call is answered, the
        // match rule is in place and no later signal is missed.
        GVariant* reply = g_dbus_connection_call_sync(
            impl.bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "GetId", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
        if (reply)
        {
            g_variant_unref(reply);
        }
    }
    g_main_context_pop_thread_default(impl.context);
    if (!impl.bus)
    {
        return false;
    }
    // Started last, once bus and subscription are set. Signals that arrived earlier wait in the
    // context until the thread runs it.
    impl.thread = std::thread(&Impl::Run, &impl);
    return true;
}

} // namespace Platform
