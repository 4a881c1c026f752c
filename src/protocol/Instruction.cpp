#include "protocol/Instruction.h"

#include <utility>

#include "protocol/Decimal.h"
#include "protocol/Wire.h"

namespace tw::protocol {

Result<std::int64_t> parseCode(std::string_view line) {
    return parseDecimal(line);
}

Instruction interpret(std::int64_t code, std::string payload) {
    Instruction instruction;
    if (code == tempoCode) {
        if (payload == stopPayload) {
            instruction.kind = Instruction::Kind::stop;
        } else if (auto tempo = parseDecimal(payload)) {
            // Whether the beat can keep this tempo is the beat's business, not the wire's.
            instruction.kind = Instruction::Kind::tempo;
            instruction.tempo = *tempo;
        }
    } else if (code == printCode) {
        instruction.kind = Instruction::Kind::print;
        instruction.text = std::move(payload);
    }
    return instruction;
}

}  // namespace tw::protocol
