import * as RadixSwitch from '@radix-ui/react-switch';
import { useId, type ReactNode } from 'react';

export interface SwitchProps {
  checked: boolean;
  onCheckedChange: (checked: boolean) => void;
  disabled?: boolean;
  'aria-label'?: string;
  'aria-describedby'?: string;
  id?: string;
}

export function Switch(props: SwitchProps) {
  return (
    <RadixSwitch.Root className="vantor-switch" {...props}>
      <RadixSwitch.Thumb className="vantor-switch-thumb" />
    </RadixSwitch.Root>
  );
}

export interface ToggleRowProps {
  icon?: ReactNode;
  title: string;
  description?: ReactNode;
  checked: boolean;
  onCheckedChange: (checked: boolean) => void;
  disabled?: boolean;
}

/** A setting with its explanation; the switch is named and described by them. */
export function ToggleRow({ icon, title, description, checked, onCheckedChange, disabled }: ToggleRowProps) {
  const descriptionId = useId();
  return (
    <div className="vantor-row">
      {icon && <span className="vantor-tile" aria-hidden="true">{icon}</span>}
      <div className="vantor-row-main">
        <span className="vantor-row-title">{title}</span>
        {description && (
          <span id={descriptionId} className="vantor-row-detail">
            {description}
          </span>
        )}
      </div>
      <Switch
        checked={checked}
        onCheckedChange={onCheckedChange}
        disabled={disabled}
        aria-label={title}
        aria-describedby={description ? descriptionId : undefined}
      />
    </div>
  );
}
