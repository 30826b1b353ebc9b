#include "platform/detached_thread.h"

#include <utility>

#include "platform/background_threads.h"

bool create_detached_thread(std::function<void()> body, ThreadKind kind, const char* name)
{
    Util::BackgroundThreads& threads = Util::BackgroundThreads::Instance();
    switch (kind) {
    case ThreadKind::Command: return threads.Submit(std::move(body));
    case ThreadKind::Run: return threads.Submit(std::move(body), Util::BackgroundThreads::Lane::Runs);
    case ThreadKind::Worker: break;
    }
    return threads.Start(std::move(body), name);
}
