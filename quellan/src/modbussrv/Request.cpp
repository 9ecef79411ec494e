/*
 * Decodes one received Modbus frame, checks it and carries it out against the register map. The
 * constructor does all parsing, so process() only picks a path by function code and works on
 * fields already in range. Both paths end in reply(), which hands the library the original query
 * and a temporary mapping of the same block. A refusal leaves as an exception before anything is
 * sent, and the caller answers it.
 */
#include "modbussrv/Request.hpp"

#include "modbussrv/Exception.hpp"
#include "framework/Logger.hpp"

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace modbussrv {

namespace {

constexpr uint8_t readHoldingRegisters = 3;
constexpr uint8_t readInputRegisters = 4;
constexpr uint8_t writeSingleRegister = 6;
constexpr uint8_t writeMultipleRegisters = 16;

// Two bytes per register make at most 250 bytes for a read and 246 for a write, so a valid byte
// count fits in byteCount_.
constexpr int maxReadQuantity = 125;
constexpr int maxWriteQuantity = 123;

const char* const functionNotSupported = "Request: Function code not supported";
const char* const frameLengthWrong = "Request: Frame length does not fit the function code";
const char* const quantityOutOfRange = "Request: Quantity is out-of-range";
const char* const endOutOfRange = "Request: End address out-of-range";

// Frees the mapping on every exit, including when a register throws while a block is being read.
struct MappingFree {
    void operator()(modbus_mapping_t* mapping) const { modbus_mapping_free(mapping); }
};
using Mapping = std::unique_ptr<modbus_mapping_t, MappingFree>;

// A mapping of exactly the requested block, holding or input registers.
Mapping makeMapping(bool inputRegisters, uint16_t address, uint16_t quantity)
{
    // The mapping starts at the requested address, because the library looks up the query's own
    // address in it when it builds the reply. The other tables stay empty.
    Mapping mapping(inputRegisters
                        ? modbus_mapping_new_start_address(0, 0, 0, 0, 0, 0, address, quantity)
                        : modbus_mapping_new_start_address(0, 0, 0, 0, address, quantity, 0, 0));
    if (!mapping)
        throw ServerFailureException(std::string("Failed to allocate a Modbus mapping: ") + std::strerror(errno));
    return mapping;
}

// Modbus sends the high byte first: 0x03 0xE8 gives 1000. The caller must have checked that both
// bytes are there.
uint16_t word(const uint8_t* bytes)
{
    return static_cast<uint16_t>((bytes[0] << 8) | bytes[1]);
}

// Runs before the delegated constructor, so a null context, for which the library returns -1, is
// refused before the query is looked at.
int headerLengthOf(modbus_t* context)
{
    const int length = modbus_get_header_length(context);
    if (length < 1)
        throw std::invalid_argument("Request: no Modbus context");
    return length;
}

}  // namespace

Request::Request(modbus_t* context, const uint8_t* query, int length)
    : Request(context, query, length, headerLengthOf(context))
{
}

Request::Request(modbus_t* context, const uint8_t* query, int length, int headerLength)
    : context_(context), query_(query), length_(length), headerLength_(headerLength)
{
    // A caller's mistake rather than a client's, hence not one of the Modbus exceptions.
    if (!query || headerLength < 1)
        throw std::invalid_argument("Request: no query");
    const uint8_t* pdu = query + headerLength;
    const int pduLength = length - headerLength;

    // Must come before the function code is read: a frame that ends with its header has no byte
    // there.
    if (pduLength < 1) {
        WALLBOX_LOG(LOG_WARNING, "%s", frameLengthWrong);
        throw IllegalDataValueException(frameLengthWrong);
    }
    functionCode_ = pdu[0];
    if (functionCode_ != readHoldingRegisters && functionCode_ != readInputRegisters &&
        functionCode_ != writeSingleRegister && functionCode_ != writeMultipleRegisters) {
        WALLBOX_LOG(LOG_WARNING, "%s", functionNotSupported);
        throw IllegalFunctionCodeException(functionNotSupported);
    }

    // The function code and two 16-bit fields make 5 bytes. Code 16 adds a byte count and the
    // values, so two registers need 6 + 4 = 10. With fewer than 6 bytes the count is not read, and
    // the expected 6 cannot match.
    int expectedLength = 5;
    if (functionCode_ == writeMultipleRegisters)
        expectedLength = pduLength >= 6 ? 6 + pdu[5] : 6;
    if (pduLength != expectedLength) {
        WALLBOX_LOG(LOG_WARNING, "%s", frameLengthWrong);
        throw IllegalDataValueException(frameLengthWrong);
    }

    startAddress_ = word(pdu + 1);
    if (functionCode_ == writeSingleRegister) {
        quantity_ = 1;
        byteCount_ = 2;
    } else {
        quantity_ = word(pdu + 3);
        const bool write = functionCode_ == writeMultipleRegisters;
        // For a read the cast can wrap, a quantity of 200 giving 144, but the check below tests
        // quantity_ itself and refuses it.
        byteCount_ = write ? pdu[5] : static_cast<uint8_t>(2 * quantity_);
        const int maxQuantity = write ? maxWriteQuantity : maxReadQuantity;
        if (quantity_ < 1 || quantity_ > maxQuantity || (write && byteCount_ != 2 * quantity_)) {
            WALLBOX_LOG(LOG_WARNING, "%s", quantityOutOfRange);
            throw IllegalDataValueException(quantityOutOfRange);
        }
    }

    // Added in more than 16 bits so that the sum cannot wrap: address 65535 with quantity 1 gives
    // 65536 and passes, quantity 2 is refused.
    if (static_cast<unsigned>(startAddress_) + quantity_ > 0x10000u) {
        WALLBOX_LOG(LOG_WARNING, "%s", endOutOfRange);
        throw IllegalDataAddressException(endOutOfRange);
    }
}

void Request::process(ems::MappableRegVector& registers)
{
    switch (functionCode_) {
    case readHoldingRegisters:
        readBlock(registers, false);
        return;
    case readInputRegisters:
        readBlock(registers, true);
        return;
    case writeSingleRegister:
    case writeMultipleRegisters:
        writeBlock(registers);
        return;
    default:
        throw IllegalFunctionCodeException(functionNotSupported);
    }
}

void Request::readBlock(ems::MappableRegVector& registers, bool inputRegisters)
{
    Mapping mapping = makeMapping(inputRegisters, startAddress_, quantity_);
    // Fills the table that the reply is built from; if a register throws, no reply has gone out
    // yet.
    registers.readAll(inputRegisters ? mapping->tab_input_registers : mapping->tab_registers, startAddress_,
                      quantity_);
    reply(mapping.get());
}

void Request::writeBlock(ems::MappableRegVector& registers)
{
    // Asked for the whole block before the first register is touched.
    if (!registers.isWritable(startAddress_, quantity_))
        throw IllegalDataAddressException("Not Writable area: adress=" + std::to_string(startAddress_) +
                                          " quantity=" + std::to_string(quantity_));

    // Code 6 carries its value where code 16 carries the quantity; code 16's
    // values follow the byte count.
    const uint8_t* values = query_ + headerLength_ + (functionCode_ == writeSingleRegister ? 3 : 6);
    // Converted to host byte order first, as the registers take plain 16-bit values.
    std::vector<uint16_t> words(quantity_);
    for (std::size_t i = 0; i < words.size(); ++i)
        words[i] = word(values + 2 * i);
    registers.writeAll(words.data(), startAddress_, quantity_);

    // The echo: the library builds it from the request; the mapping only
    // receives the values once more.
    Mapping mapping = makeMapping(false, startAddress_, quantity_);
    reply(mapping.get());
}

void Request::reply(modbus_mapping_t* mapping)
{
    // A failed send is not thrown: a write has already been applied by now, and the caller would
    // answer an exception with a second reply.
    if (modbus_reply(context_, query_, length_, mapping) < 0) {
        // Saved first, since logging may change errno.
        const int error = errno;
        WALLBOX_LOG(LOG_WARNING, "Failed to send the reply: %s", modbus_strerror(error));
    }
}

}  // namespace modbussrv
