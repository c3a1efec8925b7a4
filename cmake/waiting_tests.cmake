# Tests that spend their time waiting (on the agent's time limits, a
# keep-alive, a reconnection's back-off, a broker restart) rather than on a
# core, each with the seconds it takes. Every other test takes
# NAS_BUSY_TEST_SLOTS of ctest's slots (CMakeLists.txt); these take one, so
# scripts/run-tests runs them beside the busy ones instead of in a core's
# turn, and starts the long ones first even in a tree that has not run yet.
#
# Included by ctest after the test lists; a name that no longer exists is
# ignored, and a test missing here only runs in a core's turn as before.
# Measured: a test belongs here when its processes use under a sixth of a
# core over its run.
set(nas_waiting_tests
  ReconcileEndToEndTest.ADeviceDroppedWithoutItsEventIsReportedAndKickedAtTheNextCheck 150
  ReconcileEndToEndTest.AnEmptyListIsHeldAndNothingIsKicked 150
  RouterFaultsTest.CheckCallNeverAnsweredGivesUpAndTheNextCheckRuns 120
  PortalFaultsTest.NeverAnsweringPortalForAWholeRunOfChecks 90
  SyncOrderTest.ACheckDuringTheRefillOfALargeListSeesTheWholeOldOrTheWholeNewTable 62
  SyncOrderTest.EventsWhileTheSyncsAnswerIsHeldAreNotUndoneByIt 60
  LoadTest.BurstOfEventsWhileChecksRunLosesNothing 61
  RouterFaultsTest.KickLookupNeverAnsweredGivesUpAndReleasesTheTable 30
  ScriptedBrokerTest.ConnectionsLostSoonAfterMakingThemCountAsFailedAttempts 22
  MonitoringTest.BrokerAlertFiresAndEveryDashboardQueryAnswers 10
  DryRunAndStopTest.AKickThatOutlastsTheGraceIsLeftAndTheStopStillEndsInTime 6
  ScriptedBrokerTest.NoMoreThanTheKeepAlivePassesWithoutAPacketFromTheClient 12
  ControlSocketTest.AnAgentThatNeverAnswersIsStatusThree 10
  ScriptedBrokerTest.FloodDuringASlowHandlerIsReadOnlyAsTheQueueHasRoom 8
  ControlSocketTest.AQueryDuringACheckOnASlowPortalAnswersWithinTheLimit 8
  ScriptedBrokerTest.DroppedAfterRefusalsReconnectionsWaitLongerEachTime 7
  ScriptedBrokerTest.ConnectionLostAfterItLastedIsMadeAgainAtOnce 5
  BrokerTlsTest.RefusedCertificateOnAReconnectionIsRetried 7
  WatchdogTest.PingsStopWhileAKickHoldsTheTableAndComeAgainAfter 6
  BrokerFaultsTest.BrokerRestartedFiveTimesWhileEventsFlowLosesNoEvent 32
  BrokerFaultsTest.ConnectionsLostSoonAfterMakingThemMeetGrowingWaits 8
  BrokerFaultsTest.TwoAgentsWithOneIdentifierDoNotStorm 7
  WatchdogTest.PingsComeAtHalfTheIntervalAndABrokerOutageDoesNotStopThem 5
  ScriptedBrokerTest.UnansweredPingAfterAPauseStillLosesTheConnection 5
  ControlSocketTest.SilentClientsAreLetGoAndTheirNumberIsBounded 5
  MetricsServerTest.SlowClientsHoldNoPlaceForLong 5
  ScriptedBrokerTest.AnsweredPingsKeepTheConnection 4
  ControlSocketTest.WhileAKickHoldsTheTableStatusSaysWhoAndDevicesGiveUp 4
  ScriptedBrokerTest.SubackCodesGrantOrRefuseTheSubscription 3
  ScriptedBrokerTest.DisconnectSendsDisconnectClosesAndDoesNotReconnect 3
  ScriptedBrokerTest.AcknowledgesOnlyAfterTheHandlerAndKeepsPingingMeanwhile 3
  PortalSweepTest.ConnectionsThePortalClosedMeanwhileLoseNoRequest 3
  EventChannelTest.ReconnectsAtOnceThenWaitsLongerAfterEachRefusal 3
  CatchUpSyncTest.ARequestWithinTheGapWaitsForItAndLaterOnesShareThatWait 3
  ScriptedBrokerTest.UnansweredSubscriptionCountsAsAFailedAttempt 2
  ScriptedBrokerTest.UnansweredPingLosesTheConnectionWithoutDisconnect 2
  ScriptedBrokerTest.SubackTimeoutFailsAndDropsTheConnection 2
  ScriptedBrokerTest.SilentSocksProxyFailsWithinTheConnectLimit 2
  ScriptedBrokerTest.OversizedPacketIsRefusedFromItsHeaderAlone 2
  ScriptedBrokerTest.MessageReadBeforeALossIsHandledButNotAcknowledgedAfterIt 2
  ScriptedBrokerTest.LockedLevelIsUsedForReconnectionAndAckTimeoutCountsAsFailed 2
  SchedulerRealClockTest.EverySecondJobRuns 2
  MqttClientTlsTest.MessagesAcknowledgementsPingsAndReconnectionOverTls 2
)
list(LENGTH nas_waiting_tests nas_waiting_length)
math(EXPR nas_waiting_last "${nas_waiting_length} - 1")
foreach(index RANGE 0 ${nas_waiting_last} 2)
  math(EXPR seconds_index "${index} + 1")
  list(GET nas_waiting_tests ${index} name)
  list(GET nas_waiting_tests ${seconds_index} seconds)
  set_tests_properties(${name} PROPERTIES PROCESSORS 1 COST ${seconds})
endforeach()
