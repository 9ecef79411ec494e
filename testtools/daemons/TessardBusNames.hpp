#pragma once

// tessard's bus name, object paths and interface names as its tests use them.

#include <string>

namespace tessardtest {

inline const std::string busName = "com.kovanta.tessard";
inline const std::string manager1 = "/com/kovanta/PowerBoardManager1";
inline const std::string manager2 = "/com/kovanta/PowerBoardManager2";
inline const std::string boardsPath = manager2 + "/PowerBoards";
inline const std::string boardPath = boardsPath + "/1";
inline const std::string connectorPath = boardPath + "/Connectors/1";
inline const std::string chargingPath = "/com/kovanta/charging";
inline const std::string connectorInterface = "com.kovanta.PowerBoardManager2.Connector";
inline const std::string issuesInterface = "com.kovanta.State2.Issues";

}  // namespace tessardtest
