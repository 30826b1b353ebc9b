#include "platform/detached_thread.h"

#include <utility>

#include "platform/background_threads.h"

bool create_detached_thread(std::function<void()> body, ThreadKind kind, const char* name)
{
    Util::BackgroundThreads& threads = Util::BackgroundThreads::Instance();
    return kind == ThreadKind::Command ? threads.Submit(std::move(body)) : threads.Start(std::move(body), name);
}
