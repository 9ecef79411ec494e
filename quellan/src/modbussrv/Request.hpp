#pragma once

#include "ems/MappableRegVector.hpp"

#include <modbus/modbus.h>

#include <cstdint>

namespace modbussrv {

// One Modbus TCP request as the server received it (the whole application
// data unit: MBAP header, function code, data), checked on construction and
// carried out against the register map by process().
//
// Served function codes: 3 (read holding registers) and 4 (read input
// registers), which read input and holding registers alike; 6 (write single
// register) and 16 (write multiple registers).
//
// Writes are checked, applied, then answered: the normal echo goes out only
// after every register of the block took its value, so a client that gets
// the echo knows the registers hold it; a refusal is answered with the
// register's exception instead.
//
// Lives on the server loop's thread while one request is handled; keeps
// pointers to the context and the query, which must outlive it.
class Request {
public:
    // Checks the request, in this order, and throws on the first failure:
    //  - the frame holds the function code (else IllegalDataValueException);
    //  - function code 3, 4, 6 or 16 (else IllegalFunctionCodeException
    //    "Request: Function code not supported");
    //  - the frame length fits the function code exactly: 5 bytes after the
    //    header for codes 3, 4 and 6, 6 + the byte count for code 16 (else
    //    IllegalDataValueException "Request: Frame length does not fit the
    //    function code"); no field is read before its bytes were checked;
    //  - quantity 1..125 for codes 3 and 4, 1..123 with a byte count of
    //    2 x quantity for code 16 (else IllegalDataValueException "Request:
    //    Quantity is out-of-range");
    //  - start address + quantity at most 65536 (else
    //    IllegalDataAddressException "Request: End address out-of-range").
    // `query` holds `length` received bytes; `headerLength` is the bytes
    // before the function code (7 for Modbus TCP).
    Request(modbus_t* context, const uint8_t* query, int length, int headerLength);
    // As above with the context's header length.
    Request(modbus_t* context, const uint8_t* query, int length);

    // Carries the request out against `registers` and sends the normal
    // reply. Reads: the block's values (codes 3 and 4 alike). Writes: when
    // a register of the block is not writable or there is no such block,
    // IllegalDataAddressException "Not Writable area: adress=<a>
    // quantity=<q>" and nothing is written; otherwise each register takes its
    // value in address order, and the echo is sent once all did. Throws the
    // Modbus exception that a register throws (nothing is sent then; the
    // caller answers it) and passes other exceptions unchanged.
    void process(ems::MappableRegVector& registers);

    // Sends the library's normal reply for this query built from `mapping`
    // (read values, or the echo of a write). A failed send (the client left)
    // is logged at priority 4; the next receive notices it.
    void reply(modbus_mapping_t* mapping);

    uint8_t getFunctionCode() const { return functionCode_; }
    uint16_t getStartAddress() const { return startAddress_; }
    uint16_t getQuantity() const { return quantity_; }

private:
    void readBlock(ems::MappableRegVector& registers, bool inputRegisters);
    void writeBlock(ems::MappableRegVector& registers);

    modbus_t* context_;
    const uint8_t* query_;
    int length_;
    int headerLength_;
    uint16_t startAddress_ = 0;
    uint16_t quantity_ = 0;
    uint8_t byteCount_ = 0;
    uint8_t functionCode_ = 0;
};

}  // namespace modbussrv
