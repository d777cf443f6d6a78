# Costs of the longest end-to-end tests, in seconds of a run on an idle
# host, so that a tree without ctest's own timing data starts them first
# (ctest orders parallel runs by COST, then by its measured times once it has
# them). Read by ctest after the discovered tests; a name that no longer
# exists is ignored. Every other end-to-end test costs VMC_E2E_COST.
set_tests_properties([=[e2e.Failures/Trials.SameResultInANewSlotThenTheSameSlot/VmFaultNeverRunning  # GetParam() = VmFaultNeverRunning]=] PROPERTIES COST 35)
set_tests_properties([=[e2e.Runs/GuestFlood.StaysBounded/TrickleFarBeyondItsLimit  # GetParam() = TrickleFarBeyondItsLimit]=] PROPERTIES COST 34)
set_tests_properties([=[e2e.Failures/Trials.SameResultInANewSlotThenAnother/VmFaultNeverRunning  # GetParam() = VmFaultNeverRunning]=] PROPERTIES COST 34)
set_tests_properties([=[e2e.Failures/Trials.SameResultInANewSlotThenTheSameSlot/GuestPowersOffWithACode  # GetParam() = GuestPowersOffWithACode]=] PROPERTIES COST 29)
set_tests_properties([=[e2e.Failures/Trials.SameResultInANewSlotThenAnother/GuestPowersOffWithACode  # GetParam() = GuestPowersOffWithACode]=] PROPERTIES COST 29)
set_tests_properties([=[e2e.Table/E2E.Scenario/SuspendAndResume  # GetParam() = SuspendAndResume]=] PROPERTIES COST 28)
set_tests_properties([=[e2e.CheckpointsAndEndings.EarlyTemporaryExitResumesOnRestart]=] PROPERTIES COST 28)
set_tests_properties([=[e2e.SlotReuse.UnreadableCheckpointResumesTheSnapshot]=] PROPERTIES COST 27)
set_tests_properties([=[e2e.TrialFeatures.AForwardedPortAnswers]=] PROPERTIES COST 25)
set_tests_properties([=[e2e.Runs/GuestFlood.StaysBounded/TrickleOfNormalSize  # GetParam() = TrickleOfNormalSize]=] PROPERTIES COST 24)
set_tests_properties([=[e2e.Table/E2E.Scenario/NetworkSuspension  # GetParam() = NetworkSuspension]=] PROPERTIES COST 23)
set_tests_properties([=[e2e.GuestType.TheCheckerAndARunAgree]=] PROPERTIES COST 23)
set_tests_properties([=[e2e.FullDisk.FilesTheClientReadsAreWholeOrAbsent]=] PROPERTIES COST 23)
set_tests_properties([=[e2e.Table/E2E.Scenario/RestartFromCheckpoint  # GetParam() = RestartFromCheckpoint]=] PROPERTIES COST 22)
set_tests_properties([=[e2e.CheckpointsAndEndings.QuitWhoseCheckpointCannotBeWritten]=] PROPERTIES COST 22)
set_tests_properties([=[e2e.TrialFeatures.FirstCheckpointWithinSeconds]=] PROPERTIES COST 21)
set_tests_properties([=[e2e.OutsideNumbers.AnUploadStatusPastIntsRangeIsNoSuccess]=] PROPERTIES COST 21)
set_tests_properties([=[e2e.Failures/Trials.SameResultInANewSlotThenTheSameSlot/GuestRunsOutOfMemory  # GetParam() = GuestRunsOutOfMemory]=] PROPERTIES COST 21)
set_tests_properties([=[e2e.Failures/Trials.SameResultInANewSlotThenAnother/GuestRunsOutOfMemory  # GetParam() = GuestRunsOutOfMemory]=] PROPERTIES COST 21)
set_tests_properties([=[e2e.ClockStep.ForwardDuringACommandIsNoTimeout]=] PROPERTIES COST 20)
set_tests_properties([=[e2e.Table/E2E.Scenario/PreferenceChangeThrottles  # GetParam() = PreferenceChangeThrottles]=] PROPERTIES COST 19)
set_tests_properties([=[e2e.Table/E2E.Scenario/CheckpointsWithoutSnapshots  # GetParam() = CheckpointsWithoutSnapshots]=] PROPERTIES COST 19)
set_tests_properties([=[e2e.Runs/GuestFlood.StaysBounded/GuestLogRepeats  # GetParam() = GuestLogRepeats]=] PROPERTIES COST 18)
set_tests_properties([=[e2e.Runs/GuestFlood.StaysBounded/GuestLogFlood  # GetParam() = GuestLogFlood]=] PROPERTIES COST 18)
