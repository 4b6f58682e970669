// The message search over the agent's cached copy of an account's history.
#include "agentCore.h"
#include "mavSkypeController.h"
#include "ovContentItemCollection.h"

std::string TAgentCore::KnownSkypeHandle() {
    return SkypeController ? SkypeController->KnownSkypeHandle() : std::string();
}

void TAgentCore::WriteSearchAnswer(const TSearch& search, const TTextSink& sink) {
    TMavSkypeController* controller = SkypeController.get();
    if (!controller)
        throw std::runtime_error("No Skype controller");
    TSearchAnswerStream answer(sink);
    answer.finish(controller->SearchMessageRows(search.skypeId, search.text, search.people,
                                                search.afterDate, search.beforeDate, search.skip,
                                                search.size, answer.items(controller),
                                                search.query));
}
