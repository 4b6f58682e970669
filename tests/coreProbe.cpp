/*
 * Builds a windowless agent core, attaches a local API made over that core as its listener, and
 * returns sole ownership of it.
 */
#include "coreProbe.h"

#include "localApi.h"

std::unique_ptr<TAgentCore> MakeAgentCore(QStringList arguments,
                                          TAgentCore::SkypeFactory skypeFactory,
                                          const TTimings& timings) {
    auto core = std::make_unique<TAgentCore>(std::move(arguments), std::move(skypeFactory), timings);
    core->SetListener(MakeLocalApi(*core));
    return core;
}
